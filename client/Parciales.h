// The partial files of brondel's downloads. Each file is fetched into
// "<destination>.<8 hex digits>.parcial" beside its destination, with a note beside that,
// "<partial>.origen", naming its source (user, server, remote path). The hex digits are drawn
// at random and both files are created only where nothing is, so no file that a get fetches
// and no file already on disk is ever taken for one; the note has the partial's protection
// from its creation. A later run finds the partial of the same source by its note.
#ifndef BRONDEL_PARCIALES_H
#define BRONDEL_PARCIALES_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

class Parciales {
public:
  // The partial file of destino whose note holds origen exactly, left by an earlier run; ""
  // when there is none. Each is given once; any other of destino with the same note goes
  // (with its note), and so does a note of that source whose partial is missing. Partials
  // of other sources, and files of the same pattern without a note, are left alone. The
  // directory of destino is read once per object. Safe from several threads.
  std::string toma(const std::string& destino, const std::string& origen);
  // Whether destino has a partial file with its note beside it, of any source.
  bool hay(const std::string& destino);

  // A new partial file for destino (empty, created where nothing was) with its note holding
  // origen. false when they cannot be made: *motivo says why, and neither is left.
  static bool crea(const std::string& destino, const std::string& origen, std::string* parcial,
                   std::string* motivo);
  // The same without the note, whose name is left free: anota writes it when the partial
  // is to be kept.
  static bool reserva(const std::string& destino, std::string* parcial, std::string* motivo);
  // The note of parcial, holding origen, created where nothing was with the partial's
  // protection. false when it cannot be made (nothing left).
  static bool anota(const std::string& parcial, const std::string& origen);
  static std::string nota(const std::string& parcial) { return parcial + ".origen"; }
  // A note's content, at most 4 KiB of it; "" when it cannot be read.
  static std::string leeNota(const std::string& nota);

private:
  typedef std::vector<std::string> Notas;       // paths of the notes of one destination
  Notas* notasDe(const std::string& destino);   // with m_ held; null: none

  std::mutex m_;
  // directory -> the name the notes' names begin with -> their paths
  std::map<std::string, std::map<std::string, Notas>> dirs_;
};

#endif
