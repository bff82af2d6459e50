// brondel mirror: brings a local tree to the state of a remote one, moving only what changed.
// The remote tree is listed (with each file's size and modification time where the server
// gives them) and compared with the local one; the files that differ are fetched as get
// fetches them (a partial file beside each, renamed into place); then, only when every fetch
// succeeded, what the server no longer has is removed (--delete), never outside the local top
// and never the top itself; last, the directories get the server's times.
#ifndef BRONDEL_ESPEJO_H
#define BRONDEL_ESPEJO_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Conexion.h"
#include "Patron.h"

class Sesion;
struct Pedido;

struct OpcionesEspejo {
  std::string remoto;       // REMOTE, as the server takes it ("" = the root)
  std::string local;        // LOCAL: the top of the copy
  bool borra = false;       // --delete
  bool resumen = false;     // --checksum: same size and time is not enough; digests decide
  bool simulacro = false;   // --dry-run: told, nothing changed
  Filtro filtro;            // --exclude, --include
};

class Espejo {
public:
  // sesion: its first connection lists; its connections fetch. Not owned.
  Espejo(Sesion& sesion, const Pedido& pedido, const OpcionesEspejo& opciones);
  int corre();   // the exit code, as get's

private:
  // One local entry in the way of what the server has there, or that the server no longer
  // has: removed after the fetches, with --delete.
  struct Sobra {
    std::string local;
    std::string rel;   // below the top, for the messages and the filter
    bool bloquea;      // in the way of a file or directory of the server's
  };
  // The plan of one pass.
  struct Plan {
    std::vector<Trabajo> trae;
    std::vector<Sobra> sobran;
    std::vector<std::pair<std::string, std::int64_t>> tiemposDirs;
    // Files of the same size whose digests decide (--checksum): their Trabajo, their
    // local digest.
    std::vector<std::pair<Trabajo, std::uint64_t>> dudosos;
    int iguales = 0;
    int bloqueados = 0;     // files or directories in the way that --delete would remove
    bool cortado = false;   // the walk could not go on (told)
  };

  // The steps of corre, each with its exit code (kSalidaBien: go on) or, for ejecuta,
  // whether a new pass is wanted.
  int abreServidor();
  int preparaLocal();
  int simula(const Plan& p);
  bool ejecuta(const Plan& p, int* codigo);
  int termina(int codigo, int iguales);
  bool planea(Plan* p);   // false: nothing can be done (told)
  // One remote directory (rel below the top) against its local counterpart.
  void comparaDirectorio(const std::string& rel, const std::vector<brondel::Entrada>& remotos,
                         Plan* p, std::vector<std::string>* subdirs);
  // Its steps: the local directory, the server's entries, what is here only.
  bool preparaDirectorio(const std::string& rel, const std::string& L, Plan* p, bool* hay,
                         std::string* motivo);
  std::set<std::string> comparaEntradas(const std::string& rel, const std::string& L,
                                        const std::vector<brondel::Entrada>& remotos,
                                        const std::string& motivo, Plan* p,
                                        std::vector<std::string>* subdirs);
  void buscaSobrantes(const std::string& rel, const std::string& L,
                      const std::set<std::string>& nombres, Plan* p);
  void compara(const std::string& rel, const brondel::Entrada& e, Plan* p);
  void sobra(const std::string& local, const std::string& rel, bool bloquea, Plan* p);
  bool decideResumenes(Plan* p);
  // Removes local (not following links), keeping what the filter leaves out; false when
  // something could not be removed (told).
  bool borraArbol(const std::string& local, const std::string& rel);
  void dice(const std::string& que, const std::string& rel, bool directorio);
  void error(const std::string& texto);
  void resumen(const std::string& texto);   // the summary line, on standard error
  void paso(const std::string& texto);

  Sesion& sesion_;
  const Pedido& pedido_;
  const OpcionesEspejo& o_;
  bool conAtributos_ = false;   // the server gives sizes and times
  int borrados_ = 0;
  int fallos_ = 0;   // of the plan and of removals
  long entradas_ = 0;
};

#endif
