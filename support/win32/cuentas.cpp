// Win32 side of accounts and file permissions. Access there is an access list, not
// permission bits: dueno and puedeListar say that they cannot tell.
#include <windows.h>

#include <string>

#include "C_cuentas.h"
#include "C_error.h"
#include "plataforma.h"
#include "plataforma_win32.h"

int C_cuentas::creaPrivado(const char* path, C_error* error) {
  std::wstring p;
  if (!plat::rutaLocal(path ? path : "", &p)) {
    if (error) error->pon_win("C_cuentas");
    return -1;
  }
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return 0;
    if (error) error->pon_win("C_cuentas");
    return -1;
  }
  CloseHandle(h);
  return 1;
}

bool C_cuentas::dueno(const char* path, std::string* cuenta, std::uint32_t* modo) {
  (void)path;
  (void)cuenta;
  (void)modo;
  return false;
}

int C_cuentas::puedeListar(const char* path, const char* cuenta) {
  (void)path;
  (void)cuenta;
  return -2;
}

bool C_cuentas::listable(const char* path) {
  std::wstring p;
  if (!plat::rutaLocal(path ? path : "", &p)) return false;
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}
