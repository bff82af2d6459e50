// POSIX side of accounts and file permissions.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "C_cuentas.h"
#include "C_error.h"
#include "plataforma.h"
#include "plataforma_posix.h"

int C_cuentas::creaPrivado(const char* path, C_error* error) {
  std::string p = plat::rutaLocal(path ? path : "");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return kYaExiste;
    if (error) error->pon_win("C_cuentas");
    return kNoCreado;
  }
  // The umask may only take bits away; this keeps exactly owner read and write.
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
    if (error) error->pon_win("C_cuentas");
    return kNoCreado;
  }
  return kCreado;
}

namespace {

bool cuentaDe(const char* nombre, uid_t* uid, gid_t* gid, std::string* dir) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* r = nullptr;
  if (::getpwnam_r(nombre, &pw, buf.data(), buf.size(), &r) != 0 || !r) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  if (dir) *dir = pw.pw_name;
  return true;
}

}   // namespace

bool C_cuentas::dueno(const char* path, std::string* cuenta, std::uint32_t* modo) {
  std::string p = plat::rutaLocal(path ? path : "");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (modo) *modo = static_cast<std::uint32_t>(st.st_mode & 07777);
  if (cuenta) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* r = nullptr;
    if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &r) == 0 && r)
      *cuenta = pw.pw_name;
    else
      *cuenta = std::to_string(static_cast<unsigned long>(st.st_uid));
  }
  return true;
}

int C_cuentas::puedeListar(const char* path, const char* cuenta) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string nombre;
  if (!cuenta || !cuentaDe(cuenta, &uid, &gid, &nombre)) return kSinCuenta;
  std::vector<gid_t> grupos(64);
  int n = static_cast<int>(grupos.size());
  if (::getgrouplist(nombre.c_str(), gid, grupos.data(), &n) < 0) {
    grupos.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(nombre.c_str(), gid, grupos.data(), &n) < 0) n = 0;
  }
  grupos.resize(static_cast<std::size_t>(n));
  auto permite = [&](const struct stat& st, mode_t bits) {   // bits: of the owner's triple
    if (uid == 0) return true;   // the superuser reads and searches every directory
    if (st.st_uid == uid) return (st.st_mode & bits) == bits;
    bool enGrupo = st.st_gid == gid;
    for (gid_t g : grupos) enGrupo = enGrupo || g == st.st_gid;
    if (enGrupo) return (st.st_mode & (bits >> 3)) == (bits >> 3);
    return (st.st_mode & (bits >> 6)) == (bits >> 6);
  };
  std::string p = plat::rutaLocal(path ? path : "");
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return kNoPuedeListar;
  std::string r = real;
  ::free(real);
  struct stat st;
  if (::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !permite(st, S_IRUSR | S_IXUSR))
    return kNoPuedeListar;
  // Every directory above it, up to "/", must let the account through.
  while (r.size() > 1) {
    std::string::size_type k = r.find_last_of('/');
    r = k == 0 ? "/" : r.substr(0, k);
    if (::stat(r.c_str(), &st) != 0 || !permite(st, S_IXUSR)) return kNoPuedeListar;
  }
  return kPuedeListar;
}

bool C_cuentas::listable(const char* path) {
  std::string p = plat::rutaLocal(path ? path : "");
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
