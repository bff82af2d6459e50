// Win32 side: files. Synchronous handles with 64-bit positions; paths are UTF-8.
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "plataforma.h"
#include "plataforma_win32.h"

namespace plat {

namespace {

// Others may read, write, rename and delete the file while it is open, as on POSIX.
const DWORD kCompartido = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

mk_file_t falla(HANDLE h, DWORD error) {
  CloseHandle(h);
  SetLastError(error);
  return MK_FILE_CERRADO;
}

}   // namespace

mk_file_t abreLectura(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return MK_FILE_CERRADO;
  // Device names (NUL, CON, COM1, also "dir\con.txt") and pipes resolve into the device
  // namespace: refused before they are opened, since an open may act on the device. The type
  // check below covers anything else that is not a file on a disk.
  if (esDispositivo(p)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return MK_FILE_CERRADO;
  }
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open (ERROR_ACCESS_DENIED).
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, kCompartido, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return MK_FILE_CERRADO;
  if (GetFileType(h) != FILE_TYPE_DISK) return falla(h, ERROR_FILE_NOT_FOUND);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return falla(h, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return falla(h, ERROR_ACCESS_DENIED);
  return h;
}

// ---- below a root ----

namespace {

// The final path of what h is open on, without the "\\?\" prefix. false when the system
// cannot say.
bool rutaFinal(HANDLE h, std::wstring* out) {
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return false;
  std::wstring w(n, L'\0');
  DWORD m = GetFinalPathNameByHandleW(h, &w[0], n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (m == 0 || m >= n) return false;
  w.resize(m);
  if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    w.replace(0, 8, L"\\\\");
  else if (w.compare(0, 4, L"\\\\?\\") == 0)
    w.erase(0, 4);
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  *out = w;
  return true;
}

bool bajoRaiz(const std::wstring& raiz, const std::wstring& ruta) {
  std::size_t lr = raiz.size();
  if (ruta.size() < lr) return false;
  if (CompareStringOrdinal(raiz.c_str(), static_cast<int>(lr), ruta.c_str(), static_cast<int>(lr),
                           TRUE) != CSTR_EQUAL)
    return false;
  return ruta.size() == lr || ruta[lr] == L'\\' || (lr > 0 && raiz[lr - 1] == L'\\');
}

HANDLE abreRaiz(const char* raiz, std::wstring* final) {
  std::wstring r;
  if (!rutaLocal(raiz, &r)) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(r.c_str(), 0, kCompartido, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!rutaFinal(h, final)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool rutaRelativa(const char* ruta) {
  if (!ruta) return false;
  if (ruta[0] == '\\' || ruta[0] == '/') return false;
  return !(ruta[0] != '\0' && ruta[1] == ':');
}

}   // namespace

// True when h (an open handle) lies below the directory raiz as the system resolves both.
bool handleBajo(void* h, const char* raiz) {
  std::wstring fr;
  HANDLE r = abreRaiz(raiz, &fr);
  if (r == INVALID_HANDLE_VALUE) return false;
  std::wstring fh;
  bool ok = rutaFinal(h, &fh) && bajoRaiz(fr, fh);
  CloseHandle(r);
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

mk_file_t abreLecturaBajo(const char* raiz, const char* ruta, std::int64_t* bytes) {
  if (!raiz || !rutaRelativa(ruta)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return MK_FILE_CERRADO;
  }
  std::string junta(raiz);
  if (!junta.empty() && junta.back() != '\\' && junta.back() != '/') junta += '\\';
  junta += ruta;
  // The root is held open meanwhile, so it cannot be swapped away under the comparison.
  std::wstring fr;
  HANDLE r = abreRaiz(raiz, &fr);
  if (r == INVALID_HANDLE_VALUE) return MK_FILE_CERRADO;
  mk_file_t f = abreLectura(junta.c_str());
  std::wstring ff;
  if (f != MK_FILE_CERRADO && !(rutaFinal(f, &ff) && bajoRaiz(fr, ff))) {
    CloseHandle(f);
    f = MK_FILE_CERRADO;
    SetLastError(ERROR_ACCESS_DENIED);
  }
  if (f != MK_FILE_CERRADO && bytes && !tamano(f, bytes)) {
    CloseHandle(f);
    f = MK_FILE_CERRADO;
  }
  DWORD e = GetLastError();
  CloseHandle(r);
  SetLastError(e);
  return f;
}

void olvidaRaices() {}   // no root is held open between calls here

bool enlacesConfinados() {
  // Wine's ntdll exports wine_get_version; Windows' own does not.
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return !(nt && GetProcAddress(nt, "wine_get_version"));
}

bool identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return false;
  HANDLE h = CreateFileW(p.c_str(), 0, kCompartido, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  *volumen = info.dwVolumeSerialNumber;
  *indice = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool version(mk_file_t f, VersionFichero* v) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basica;
  if (!GetFileInformationByHandle(f, &info) ||
      !GetFileInformationByHandleEx(f, FileBasicInfo, &basica, sizeof basica))
    return false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  v->volumen = info.dwVolumeSerialNumber;
  v->indice = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  v->tamano = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow);
  const std::int64_t k1970 = 116444736000000000;   // 1601 to 1970 in 100 ns units
  v->modificado = (basica.LastWriteTime.QuadPart - k1970) * 100;
  v->cambiado = (basica.ChangeTime.QuadPart - k1970) * 100;
  return true;
}

mk_file_t abreEscritura(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return MK_FILE_CERRADO;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, kCompartido, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? MK_FILE_CERRADO : h;
}

mk_file_t abreAnexo(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return MK_FILE_CERRADO;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kCompartido, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? MK_FILE_CERRADO : h;
}

void cierraFichero(mk_file_t f) {
  if (f != MK_FILE_CERRADO) CloseHandle(f);
}

bool tamano(mk_file_t f, std::int64_t* bytes) {
  LARGE_INTEGER t;
  if (!GetFileSizeEx(f, &t)) return false;
  *bytes = static_cast<std::int64_t>(t.QuadPart);
  return true;
}

bool lee(mk_file_t f, void* p, std::uint32_t n, std::uint32_t* hechos) {
  DWORD r = 0;
  if (!ReadFile(f, p, static_cast<DWORD>(n), &r, nullptr)) return false;
  *hechos = static_cast<std::uint32_t>(r);
  return true;
}

bool escribe(mk_file_t f, const void* p, std::uint32_t n, std::uint32_t* hechos) {
  const char* c = static_cast<const char*>(p);
  std::uint32_t total = 0;
  while (total < n) {
    DWORD r = 0;
    if (!WriteFile(f, c + total, static_cast<DWORD>(n - total), &r, nullptr)) {
      *hechos = total;
      return false;
    }
    if (r == 0) {   // nothing written and no error: a full disk, as ENOSPC on POSIX
      SetLastError(ERROR_DISK_FULL);
      *hechos = total;
      return false;
    }
    total += static_cast<std::uint32_t>(r);
  }
  *hechos = total;
  return true;
}

bool mueve(mk_file_t f, std::int64_t distancia, int origen, std::int64_t* nueva) {
  DWORD w = origen == 0 ? FILE_BEGIN : origen == 1 ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER d, r;
  d.QuadPart = static_cast<LONGLONG>(distancia);
  // A negative result fails with ERROR_NEGATIVE_SEEK and leaves the position as it was.
  if (!SetFilePointerEx(f, d, &r, w)) return false;
  *nueva = static_cast<std::int64_t>(r.QuadPart);
  return true;
}

TipoRuta examinaDestino(const char* path, std::string* real, bool* escribible,
                        std::uint32_t* permisos) {
  *real = path ? path : "";
  *escribible = false;
  *permisos = 0;
  std::wstring p;
  if (!rutaLocal(path, &p)) return kOtro;
  if (esDispositivo(p)) return kOtro;
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kNada : kOtro;
  }
  if (a & FILE_ATTRIBUTE_DIRECTORY) return kDirectorio;
  *escribible = (a & FILE_ATTRIBUTE_READONLY) == 0;
  return kFichero;
}

std::string rutaReal(const char* path) { return path ? path : ""; }

mk_file_t creaExclusivo(const char* path, long permisos, const char* modelo, bool* existia) {
  (void)permisos;
  *existia = false;
  std::wstring p;
  if (!rutaLocal(path, &p)) return MK_FILE_CERRADO;
  // The replacement of a file gets that file's access list in the call that creates it (a
  // rename keeps it); without the model's list, the directory's defaults, as a new file.
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
  std::wstring m;
  if (modelo && rutaLocal(modelo, &m) &&
      GetNamedSecurityInfoW(m.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) == ERROR_SUCCESS)
    sa.lpSecurityDescriptor = sd;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, kCompartido, sd ? &sa : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD e = GetLastError();
  if (sd) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    *existia = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return MK_FILE_CERRADO;
  }
  return h;
}

bool renombra(const char* origen, const char* destino) {
  std::wstring o, d;
  if (!rutaLocal(origen, &o) || !rutaLocal(destino, &d)) return false;
  return MoveFileExW(o.c_str(), d.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool renombraNuevo(const char* origen, const char* destino, bool* existia) {
  *existia = false;
  std::wstring o, d;
  if (!rutaLocal(origen, &o) || !rutaLocal(destino, &d)) return false;
  if (MoveFileExW(o.c_str(), d.c_str(), 0) != 0) return true;
  const DWORD e = GetLastError();
  *existia = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
  return false;
}

bool hayEntrada(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return true;
  if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = GetLastError();
  return e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
}

bool borra(const char* path) {
  std::wstring p;
  return rutaLocal(path, &p) && DeleteFileW(p.c_str()) != 0;
}

// ---- directories and file access ----

bool creaDirectorio(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return false;
  if (CreateDirectoryW(p.c_str(), nullptr)) return true;
  DWORD e = GetLastError();
  DWORD a = GetFileAttributesW(p.c_str());
  if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
    return true;
  SetLastError(e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e);
  return false;
}

bool esDirectorio(const char* path) {
  std::wstring p;
  if (!rutaLocal(path, &p)) return false;
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The user this process runs as (its token's user SID), copied into buf.
bool usuarioActual(BYTE* buf, DWORD n) {
  HANDLE t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return false;
  BYTE info[256];
  DWORD k = 0;
  bool ok = GetTokenInformation(t, TokenUser, info, sizeof info, &k) != 0;
  CloseHandle(t);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
  return ok && CopySid(n, buf, sid) != 0;
}

}   // namespace

// Access on Windows is an access list: the file is private when no entry lets anyone read
// it but its owner, this user, the system and the administrators (as OpenSSH for Windows
// judges a key file). A file without an access list may be read by everyone.
int soloDelDueno(const char* path, bool escritura) {
  std::wstring p;
  PSID dueno = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!rutaLocal(path, &p) || GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return -1;
  DWORD r = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &dueno,
                                  nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) {
    SetLastError(r);
    return -1;
  }
  BYTE yo[SECURITY_MAX_SID_SIZE], sistema[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof sistema, n2 = sizeof admins;
  bool hayYo = usuarioActual(yo, sizeof yo);
  bool haySistema = CreateWellKnownSid(WinLocalSystemSid, nullptr, sistema, &n1) != 0;
  bool hayAdmins = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n2) != 0;
  const DWORD kLeer = escritura ? FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                                      WRITE_DAC | WRITE_OWNER
                                : FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  int privado = dacl ? 1 : 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount && privado; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    ACE_HEADER* h = static_cast<ACE_HEADER*>(ace);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
    ACCESS_ALLOWED_ACE* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(a->Mask & kLeer)) continue;
    PSID sid = &a->SidStart;
    bool suyo = (dueno && EqualSid(sid, dueno)) || (hayYo && EqualSid(sid, yo)) ||
                (haySistema && EqualSid(sid, sistema)) || (hayAdmins && EqualSid(sid, admins));
    if (!suyo) privado = 0;
  }
  LocalFree(sd);
  return privado;
}

}   // namespace plat
