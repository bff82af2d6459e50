// Small pieces of the brondel program that need no connection: the server operand, remote
// and local paths, sizes and times as people read them, and JSON strings.
#ifndef BRONDEL_TEXTOS_H
#define BRONDEL_TEXTOS_H

#include <cstdint>
#include <string>
#include <vector>

#include "BrondelCliente.h"

// The demo server's port, taken when HOST[:PORT] names none.
const int kPuertoDefecto = 7071;

// Splits HOST[:PORT]: "host", "host:7072", "[::1]", "[::1]:7072"; a text with several
// colons and no brackets is an IPv6 literal without a port. false when the port is not a
// number from 1 to 65535 or a bracket is not closed.
bool separaServidor(const std::string& texto, std::string* host, int* puerto);

// Whether a server operand names its port ("h:7072", "[::1]:7072"; not "h", "[::1]", "::1").
bool tienePuerto(const std::string& texto);

// A remote path as the server takes it: "/" and "." alone mean the root (""), leading
// separators are the root too ("/docs" is "docs"), trailing separators are dropped; everything else is left to the server, which refuses what leaves
// the user's root.
std::string rutaRemota(const std::string& texto);
// The last component of a remote or local path ("" for the root).
std::string nombreDe(const std::string& ruta);
// dir and nombre joined by one '/' ("" + x = x).
std::string une(const std::string& dir, const std::string& nombre);
// Whether a name from a server's listing can stand as one local path component: not empty,
// not "." or "..", without '/' or '\\'. A hostile server cannot then write outside the
// destination tree.
bool nombreSeguro(const std::string& nombre);

// A rate as --limit-rate takes it: bytes per second, with K, M or G (1024, 1024², 1024³) behind
// ("500K", "10M", "1.5M"). -1 when the text is not one.
std::int64_t tasaDe(const std::string& texto);
// " within 30 s (--timeout)": the answer wait esperaMs (0: the default, 30 s) as a message
// that tells a silent server names it.
std::string enPlazo(int esperaMs);

// 1536 -> "1.5 KiB"; below 1 KiB "512 B".
std::string bytesLegibles(std::int64_t n);
// Seconds as "m:ss" or "h:mm:ss".
std::string tiempoLegible(std::int64_t segundos);
// The type and permission bits as ls -l shows them: "drwxr-xr-x", "-rw-r--r--", with s, S,
// t and T for the set-id and sticky bits.
std::string modoLegible(bool directorio, std::uint32_t permisos);
// A modification time (ns since 1970) as local time "2027-01-05 05:43", as ls -l
// --time-style=long-iso; "?" when it cannot be converted.
std::string fechaLegible(std::int64_t tiempoNs);
// Permission bits as four octal digits: "0644".
std::string modoOctal(std::uint32_t permisos);

// The lines of ls for entries sorted by name: a name each (directories with '/'), or with
// largo the permissions, the size (aligned), the time and the name, as ls -l; with json one
// object each, with largo (or attributes there) their fields too.
std::vector<std::string> lineasLs(const std::vector<brondel::Entrada>& entradas, bool largo,
                                  bool json);

// s as a terminal can show it without acting on it, the way ls shows names on a terminal:
// the C0 controls, DEL, the C1 controls and every byte that is not part of valid UTF-8 as
// "\x" and two lower-case hex digits; everything else as it is.
std::string visible(const std::string& s);
// s as a JSON string, quotes included; control characters, '"' and '\\' escaped.
std::string json(const std::string& s);

#endif
