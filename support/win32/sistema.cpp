// Win32 side: errors, time, paths, directories.
#include <windows.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "plataforma.h"
#include "plataforma_win32.h"

namespace plat {

int ultimoError() { return static_cast<int>(GetLastError()); }

void* reservaMemoria(std::size_t n) {
  return VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void liberaMemoria(void* p, std::size_t n) {
  (void)n;
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

void textoError(int codigo, char* buf, std::size_t n) {
  if (n == 0) return;
  // The system's text, on one line; a text too long for buf is cut like on POSIX.
  char tmp[512];
  DWORD k = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(codigo), 0, tmp, sizeof tmp, nullptr);
  while (k > 0 && (tmp[k - 1] == ' ' || tmp[k - 1] == '\r' || tmp[k - 1] == '\n')) --k;
  if (k == 0) {
    std::snprintf(buf, n, "error desconocido %d", codigo);
    return;
  }
  tmp[k] = '\0';
  std::snprintf(buf, n, "%s", tmp);
}

std::int64_t ahora() { return static_cast<std::int64_t>(_time64(nullptr)); }

bool horaLocal(std::int64_t t, std::tm* out) {
  // 64-bit time on 32-bit Windows too; the CRT refuses times before 1970 and after 3000.
  __time64_t tt = static_cast<__time64_t>(t);
  return _localtime64_s(out, &tt) == 0;
}

std::int64_t relojMs() { return static_cast<std::int64_t>(GetTickCount64()); }

void duerme(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

// UTF-8 path to the form the wide Win32 calls take: '/' becomes '\\', the path is made
// absolute, and a path of MAX_PATH or more gets the "\\?\" prefix, so long paths work as on
// POSIX. false (last error set) when the text is not UTF-8 or cannot be resolved.
bool rutaLocal(const char* path, std::wstring* out) {
  out->clear();
  const char* p = path ? path : "";
  if (!*p) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p, -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p, -1, &w[0], n) != n) return false;
  w.resize(static_cast<std::size_t>(n - 1));
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.compare(0, 4, L"\\\\?\\") == 0) {   // already literal: taken as it is
    *out = w;
    return true;
  }
  DWORD k = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (k == 0) return false;
  std::wstring full(k, L'\0');
  DWORD m = GetFullPathNameW(w.c_str(), k, &full[0], nullptr);
  if (m == 0 || m >= k) return false;
  full.resize(m);
  if (full.size() >= MAX_PATH - 12) {   // 12: room that directory calls keep for a name
    if (full.compare(0, 2, L"\\\\") != 0)
      full.insert(0, L"\\\\?\\");
    else if (full.compare(0, 4, L"\\\\.\\") != 0)
      full.replace(0, 2, L"\\\\?\\UNC\\");
  }
  *out = full;
  return true;
}

// A resolved path in the device namespace ("\\.\NUL", "\\.\pipe\x", what "COM1" or
// "dir\CON.txt" resolve to), not a drive or share path written that way.
bool esDispositivo(const std::wstring& full) {
  if (full.size() < 4 || full[0] != L'\\' || full[1] != L'\\' ||
      (full[2] != L'.' && full[2] != L'?') || full[3] != L'\\')
    return false;
  std::wstring resto = full.substr(4);
  bool unidad =
      resto.size() >= 3 &&
      ((resto[0] >= L'A' && resto[0] <= L'Z') || (resto[0] >= L'a' && resto[0] <= L'z')) &&
      resto[1] == L':' && resto[2] == L'\\';
  bool unc =
      resto.size() >= 4 && CompareStringOrdinal(resto.c_str(), 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL;
  return !unidad && !unc;
}

namespace {

bool aUtf8(const wchar_t* w, std::string* out) {
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::string s(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, &s[0], n, nullptr, nullptr) != n)
    return false;
  s.resize(static_cast<std::size_t>(n - 1));
  *out = s;
  return true;
}

// FILETIME (100 ns since 1601) to ns since 1970, and back.
const std::int64_t kEpoca1601 = 116444736000000000LL;
std::int64_t aNs(const FILETIME& f) {
  std::int64_t t = (static_cast<std::int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  return (t - kEpoca1601) * 100;
}

Atributos deDatos(DWORD atributos, DWORD alto, DWORD bajo, const FILETIME& escrito) {
  Atributos a;
  a.tamano = (static_cast<std::int64_t>(alto) << 32) | bajo;
  a.tiempoNs = aNs(escrito);
  a.permisos = (atributos & FILE_ATTRIBUTE_DIRECTORY)  ? 0755u
               : (atributos & FILE_ATTRIBUTE_READONLY) ? 0444u
                                                       : 0644u;
  return a;
}

// The attributes of what path leads to (a link's target); false when it cannot be opened.
bool atributosDe(const std::wstring& path, Atributos* a) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION i;
  bool ok = GetFileInformationByHandle(h, &i) != 0;
  if (ok) *a = deDatos(i.dwFileAttributes, i.nFileSizeHigh, i.nFileSizeLow, i.ftLastWriteTime);
  CloseHandle(h);
  return ok;
}

// Kind of a link's target, as stat() sees it on POSIX: 1 directory, 0 file, -1 dangling.
int destino(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  int r = -1;
  if (GetFileInformationByHandle(h, &info))
    r = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  CloseHandle(h);
  return r;
}

// Whether the entry at ruta of a listing under raiz stays: a link or junction only when
// it leads under raiz.
bool entradaBajo(const std::string& ruta, const char* raiz) {
  std::wstring e;
  if (!rutaLocal(ruta.c_str(), &e)) return false;
  DWORD a = GetFileAttributesW(e.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    HANDLE k = CreateFileW(e.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool dentro = k != INVALID_HANDLE_VALUE && handleBajo(k, raiz);
    if (k != INVALID_HANDLE_VALUE) CloseHandle(k);
    return dentro;
  }
  return true;
}

// Appends to destino the names of lista (in base) that stay under raiz, and their
// attributes of atr to destinoAtr when it is not null.
void guardaBajo(const std::string& base, const char* raiz, const std::vector<std::string>& lista,
                const std::vector<Atributos>& atr, std::vector<std::string>* destino,
                std::vector<Atributos>* destinoAtr) {
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const std::string& n = lista[i];
    if (!entradaBajo(base + n, raiz)) continue;
    destino->push_back(n);
    if (destinoAtr) destinoAtr->push_back(atr[i]);
  }
}

}   // namespace

bool listaDirectorioBajo(const char* raiz, const char* ruta, std::vector<std::string>* ficheros,
                         std::vector<std::string>* dirs, std::vector<Atributos>* af,
                         std::vector<Atributos>* ad) {
  if (!raiz || !ruta || ruta[0] == '\\' || ruta[0] == '/' || (ruta[0] && ruta[1] == ':')) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string junta(raiz);
  if (!junta.empty() && junta.back() != '\\' && junta.back() != '/') junta += '\\';
  junta += ruta;
  std::wstring w;
  if (!rutaLocal(junta.c_str(), &w)) return false;
  // The directory is held open while it is listed: it cannot be swapped for a link then.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = handleBajo(h, raiz);
  std::vector<std::string> f, d;
  std::vector<Atributos> fa, da;
  if (ok) ok = listaDirectorio(junta.c_str(), &f, &d, &fa, &da);
  if (ok) {
    std::string base = junta;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    guardaBajo(base, raiz, f, fa, ficheros, af);
    guardaBajo(base, raiz, d, da, dirs, ad);
  }
  DWORD e = GetLastError();
  CloseHandle(h);
  SetLastError(e);
  return ok;
}

bool listaDirectorio(const char* dir, std::vector<std::string>* ficheros,
                     std::vector<std::string>* dirs, std::vector<Atributos>* af,
                     std::vector<Atributos>* ad) {
  std::wstring base;
  if (!rutaLocal(dir, &base)) return false;
  if (base.back() != L'\\') base += L'\\';
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((base + L"*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty drive root has no "." or "..": nothing found, yet a directory.
    DWORD e = GetLastError();
    DWORD a = GetFileAttributesW(base.c_str());
    if (e == ERROR_FILE_NOT_FOUND && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      return true;
    SetLastError(e);
    return false;
  }
  do {
    const wchar_t* n = d.cFileName;
    if (lstrcmpW(n, L".") == 0 || lstrcmpW(n, L"..") == 0) continue;
    std::string nombre;
    if (!aUtf8(n, &nombre)) continue;   // not representable in UTF-8: not reachable by name
    int tipo = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    Atributos atr = deDatos(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      tipo = destino(base + n);
      if (tipo >= 0 && (af || ad) && !atributosDe(base + n, &atr)) tipo = -1;
    }
    if (tipo == 1) {
      dirs->push_back(nombre);
      if (ad) ad->push_back(atr);
    } else if (tipo == 0) {
      ficheros->push_back(nombre);
      if (af) af->push_back(atr);
    }
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return true;
}

TipoRuta examinaSinSeguir(const char* path, bool* enlace, Atributos* a) {
  *enlace = false;
  std::wstring p;
  if (!rutaLocal(path, &p)) return kOtro;
  if (esDispositivo(p)) return kOtro;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kNada : kOtro;
  }
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *enlace = true;
    return kOtro;
  }
  if (a) *a = deDatos(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime);
  return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kDirectorio : kFichero;
}

bool poneTiempo(const char* path, std::int64_t tiempoNs) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return false;
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::int64_t t = tiempoNs / 100 + kEpoca1601;
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
  f.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
  bool ok = SetFileTime(h, nullptr, &f, &f) != 0;
  DWORD e = GetLastError();
  CloseHandle(h);
  SetLastError(e);
  return ok;
}

bool borraDirectorio(const char* path) {
  std::wstring p;
  return rutaLocal(path, &p) && RemoveDirectoryW(p.c_str()) != 0;
}

}   // namespace plat
