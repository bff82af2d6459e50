// Win32 side of accounts and file permissions. Access there is an access list, not
// permission bits: dueno and puedeListar say that they cannot tell, and a private file gets
// an access list of its own.
#include <windows.h>

#include <sddl.h>

#include <string>

#include "C_cuentas.h"
#include "C_error.h"
#include "plataforma.h"
#include "plataforma_win32.h"

namespace {

// An access list that lets in only this process's user, the system and the administrators,
// and takes nothing from the directory: what mode 0600 is on POSIX. Freed with LocalFree.
PSECURITY_DESCRIPTOR descriptorPrivado() {
  HANDLE t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return nullptr;
  BYTE info[256];
  DWORD k = 0;
  bool ok = GetTokenInformation(t, TokenUser, info, sizeof info, &k) != 0;
  CloseHandle(t);
  LPWSTR sid = nullptr;
  if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &sid))
    return nullptr;
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  return sd;
}

}   // namespace

int C_cuentas::creaPrivado(const char* path, C_error* error) {
  std::wstring p;
  if (!plat::rutaLocal(path ? path : "", &p)) {
    if (error) error->pon_win("C_cuentas");
    return kNoCreado;
  }
  PSECURITY_DESCRIPTOR sd = descriptorPrivado();
  if (!sd) {
    if (error) error->pon_win("C_cuentas");
    return kNoCreado;
  }
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD e = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return kYaExiste;
    SetLastError(e);
    if (error) error->pon_win("C_cuentas");
    return kNoCreado;
  }
  CloseHandle(h);
  return kCreado;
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
  return kNoSeSabe;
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
