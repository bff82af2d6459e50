#ifndef CB_FILE_H
#define CB_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "IdataTransfer.h"
#include "mardek_export.h"
#include "mardek_port.h"

class C_error;

// File object; the engine's data source (reading) or sink (writing). Paths may use '\\' or
// '/' as separators on every platform. Every failed operation closes the file (after telling
// the error sink, when there is one) and reports failure. No operation throws.
class MARDEK_API Cb_file : public IdataTransfer {
public:
  // count after a failed move: all ones.
  static const std::uint32_t kCuentaFallo = 0xFFFFFFFFu;

  Cb_file();
  ~Cb_file();   // closes the file
  // A copy shares the open handle with its source.
  Cb_file(const Cb_file&) = default;
  Cb_file& operator=(const Cb_file&) = default;

  // (path, 1, 0, 1): opens an existing regular file for reading; a directory, a FIFO or a
  // device, also behind a link, fails like a missing file, and opening never blocks.
  // (path, 2, 1, 0): opens for writing, creating the file or truncating an existing one.
  // (path, 3, 1, 0): opens an existing file for reading and writing at the start, keeping
  // its bytes (a partial download to continue; abreParcial makes one that is missing).
  // Releases a file opened before. Non-zero = open.
  int abre(const char* path, int modo, int a, int b);
  // abre's three modes by name; the int arguments stay as abre has always taken them.
  int abreLectura(const char* path) { return abre(path, 1, 0, 1); }
  int abreEscritura(const char* path) { return abre(path, 2, 1, 0); }
  int abreLecturaEscritura(const char* path) { return abre(path, 3, 1, 0); }
  // Opens the existing regular file ruta (relative) below the directory raiz for reading,
  // as abre(path, 1, 0, 1), and only when what it reaches lies below raiz: a link (or
  // reparse point) that leads out of raiz fails like a missing file; links that stay below
  // it are followed. Releases a file opened before. Non-zero = open.
  int abreBajo(const char* raiz, const char* ruta);
  // The calling thread may keep the root of its last abreBajo open for the calls after it
  // (used only while its path still names it unchanged); this releases it, as a connection
  // does when it ends.
  static void olvidaRaices();
  // false where abreBajo cannot see every link below a root, so that one leading out of it
  // is followed: only the Windows build run under Wine, where Unix symbolic links are
  // resolved below the Windows API.
  static bool enlacesConfinados();
  // Identity of the file at path now (volume and file number), to tell whether a path
  // still names the same file. false when there is none.
  static bool identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice);
  // Size of the open file (for one opened by abreBajo: as it was at the open); -1 when
  // closed or on failure.
  std::int64_t size();

  // Replacing a file only by a complete copy. Links are followed: the file a link names is
  // the one replaced, and the temporary file lies beside it.
  // 1 when destino may be replaced: nothing is there, or a regular file the caller may
  // write. A directory, a device, a FIFO or a read-only file: 0.
  static int sustituible(const char* destino);
  // Creates and opens for writing a new file beside destino, "<destino>.<8 hex
  // digits>.parcial" (the name before the suffix cut at a character boundary when the last
  // component would pass 255 bytes); a file that exists is never opened. It fails (0) when
  // destino is not sustituible. From the call that creates it, the new file has the
  // protection of the file it is to replace (POSIX: its permission bits; Windows: its access
  // list), or that of any new file there (POSIX: what the umask leaves of 0666; Windows: the
  // directory's defaults). Releases a file opened before. *temporal: its path. Non-zero = open.
  int abreTemporal(const char* destino, std::string* temporal);
  // The same, the last component of its name leaving margen bytes (at most 127) free within
  // 255, for a name made from it by adding as many (a note beside it).
  int abreTemporal(const char* destino, std::string* temporal, std::size_t margen);
  // Opens parcial, the partial file of a download into destino that a later try may
  // continue: anexo, to read what it holds and write on at its end (created when missing);
  // otherwise made anew, empty. A file it creates has, from that moment, the protection
  // abreTemporal gives (that of the file destino names, or of a new file there). It fails (0)
  // when destino is not sustituible. Non-zero = open.
  int abreParcial(const char* destino, const char* parcial, bool anexo);
  // Closes this file and moves temporal over destino in one step, replacing what is there
  // (for the temporary file and destination this object was given last: the destination
  // as it was resolved then). 1 = moved; on failure temporal is left for the caller to remove.
  // A file this process made with abreTemporal or abreParcial and has not moved or removed
  // yet (a work file of another download) is never replaced: that fails, logged, with no OS
  // error told to the sink.
  int sustituye(const std::string& temporal, const char* destino);
  // The same, but only where nothing is at destino itself (a link there, also one that
  // leads nowhere, is something; so is a work file of this process), in one step where the
  // system can. 1 = moved; 0 with *existia telling that something was there (the OS error
  // told to the sink otherwise); temporal is then left for the caller to remove.
  int colocaNuevo(const std::string& temporal, const char* destino, bool* existia);
  // Whether anything is at path itself: a file, a directory, a link (also one that leads
  // nowhere), a device; a path that cannot be looked at counts as something.
  static bool ocupado(const char* path);
  static int borra(const char* path);   // removes a file; 1 = removed

  int abierto();                      // 1 = open
  void cierra();                      // nothing when closed
  int lee(void* buffer, int n);       // count = bytes delivered; at the end 1 with count 0
  int escribe(void* buffer, int n);   // count = bytes written
  int irAfin();                       // 32-bit moves: fail past 4 GiB - 1 or below 0
  int irAini(int d);
  int irA(int d);
  int irAini(std::uint64_t p);   // full 64-bit move; p also stored in position

  std::int64_t getNB_it() override;
  // Reads up to n (< 4 GiB) bytes; returns the count delivered (0 at the end), -1 on failure.
  std::int64_t getNext_it(void* buffer, std::int64_t n) override;
  bool setPosition_it(std::int64_t posicion) override;
  bool set_it(void* buffer, std::int64_t n) override;

  mk_file_t handle;            // MK_FILE_CERRADO when closed
  std::uint32_t position[2];   // low, high half of the last 64-bit absolute move
  std::uint32_t count;         // bytes of the last read/write, or low 32 bits of a move's position
  C_error* error;              // optional error sink, not owned

private:
  std::string temporal_;         // the temporary file made last by abreTemporal
  std::string destinoDado_;      // and the destination it is to replace, as given
  std::string destinoReal_;      // and with its links resolved
  std::int64_t tamanoAbierto_;   // the size seen by abreBajo's open; -1 otherwise
  int falla();                   // the uniform failure path: pon_win, close, return 0
  // Moves from origen (0 start, 1 current, 2 end); limite32: fail past 4 GiB - 1.
  int mueve(std::int64_t distancia, int origen, bool limite32);
};

#endif
