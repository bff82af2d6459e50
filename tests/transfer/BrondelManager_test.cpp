#include "BrondelManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Cb_file.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "DataTransfer.h"
#include "IDataUserProvider.h"
#include "mardek_port.h"
#include "protocolo.h"
#include "sistema_prueba.h"
#include "testutil.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What the provider knows of one user: the key to compare at login and the root as configured,
// which may lack its final separator or be unusable on purpose.
struct Usuario {
  std::string clave;
  std::string raiz;
};

// A user table in memory in place of a real data source. A name that is not in the map makes
// getDataUser return false, which a client sees as a refused login.
class ProveedorPrueba : public IDataUserProvider {
public:
  // Has no lock. Tests change it before arranca, while no connection is looking users up.
  std::map<std::string, Usuario> usuarios;
  bool getDataUser(DataUser* user, char* rootPath) override {
    auto it = usuarios.find(user->name);
    if (it == usuarios.end()) return false;
    user->id = 7;
    user->permisos = 1;
    // snprintf cuts a key or root that is too long and still ends it with NUL, so neither buffer
    // can overflow whatever a test puts in the map.
    std::snprintf(user->clave, sizeof user->clave, "%s", it->second.clave.c_str());
    std::snprintf(rootPath, kLenRoot, "%s", it->second.raiz.c_str());
    return true;
  }
  bool getServer(char*, int*) override { return false; }
};

// One connection process per accepted connection, run in place so the test controls its
// socket and flags.
struct Opciones {
  // Null is a valid setting: the manager then has no one to ask and refuses the login as it does
  // an unknown user.
  IDataUserProvider* provider = nullptr;
  bool usaFlagServidor = true;   // disconnectFlag = the listener's flag; else flagPropio
  bool paradaPrevia = false;     // raise the socket's stop flag before run
  // Sets how long an idle connection lasts: the run ends at the 1001st empty attempt, so 50 ms
  // gives about 50 s and 0 ms ends almost at once.
  int esperaIntento = 50;        // the socket's attempt wait, ms
};

class Envoltura;

// Shared by the connection processes and the test thread. The mutex guards sock, intentos and
// terminados; flagPropio is raised through ponFlag without it.
struct Estado {
  std::mutex m;
  std::condition_variable cv;
  // Grows over the whole test and is not reset by arranca, so a test with several connections
  // waits for 1, then 2, and so on.
  int terminados = 0;
  Csock_cl* sock = nullptr;   // the server side of the latest connection
  // Stands in for the listener's flag when usaFlagServidor is false, so a test can stop the
  // conversation and leave the listener's flag alone.
  int flagPropio = 0;
  // Copied from the socket when the run ends, so a test can read the number of attempts without
  // touching a socket that may be gone.
  int intentos = 0;
};

// Sets up the manager as the options ask, publishes the socket so that the test can reach it, runs
// the conversation to its end and then reports that end.
class Envoltura : public Cproceso_cliente {
public:
  // The options are copied, so a later change affects only connections accepted after it. The
  // state and the flag are borrowed and must outlive the run.
  Envoltura(const Opciones& o, Estado* e, int* flag) : o_(o), e_(e), flag_(flag) {}
  void run() override {
    BrondelManager m;
    m.provider = o_.provider;
    m.disconnectFlag = o_.usaFlagServidor ? flag_ : &e_->flagPropio;
    m.sock = sock;
    sock->setEspera(o_.esperaIntento);
    {
      // The lock has its own block so that it is free again before m.run(). Held through the run,
      // it would block servidor() and esperaFin until the conversation was over.
      std::lock_guard<std::mutex> l(e_->m);
      e_->sock = sock;
    }
    // Must come before m.run(): the case is a conversation that finds its stop flag already up at
    // the first look.
    if (o_.paradaPrevia) ponFlag(sock->flag(), 1);
    m.run();
    // The attempts are saved and the socket pointer cleared before terminados rises, all under one
    // lock, so a test woken by esperaFin sees the finished state whole.
    std::lock_guard<std::mutex> l(e_->m);
    e_->intentos = sock->intentos();
    // After the run the pointer must not be handed out again. With null here, servidor() in the
    // next case waits for the new connection's socket.
    e_->sock = nullptr;
    ++e_->terminados;
    e_->cv.notify_all();
  }

private:
  Opciones o_;
  Estado* e_;
  int* flag_;
};

// Holds the options and the state for the connections of one test. All processes it makes report
// to the same e.
class Fabrica : public Cescucha_sock_sv {
public:
  Opciones o;
  Estado e;
  Cproceso_cliente* crea_proceso(int* flag) override { return new Envoltura(o, &e, flag); }
};

// len counts the four bytes of the id. The buffer starts with at least four so that the id can be
// written, and is then cut: a len of 3 leaves the first three bytes of the id.
std::string paquete(std::int32_t id, std::size_t len) {
  std::string p(len < 4 ? 4 : len, '\0');
  ponLeI32(&p[0], id);
  p.resize(len);
  return p;
}

// Offsets count from the start of the package: the name is at 24 and the key at 56, 32 bytes each,
// so 56 + 32 = 88. The package is built whole and resized last: 87 loses the last key byte and 89
// gains a zero.
std::string login(const std::string& nombre, const std::string& clave, std::size_t len = 88) {
  std::string p = paquete(ID_PRESENTA, 88);
  // A name of exactly 32 characters fills its field and leaves no NUL, which one login case relies
  // on. Shorter ones are padded by the zeros already there.
  std::memcpy(&p[4 + 20], nombre.data(), std::min<std::size_t>(nombre.size(), 32));
  std::memcpy(&p[4 + 52], clave.data(), std::min<std::size_t>(clave.size(), 32));
  p.resize(len);
  return p;
}

// Downloads and listings share this layout: the id, then the path from byte 4, cut at kLenPath and
// padded with zeros.
std::string pide(std::int32_t id, const std::string& ruta) {
  std::string p = paquete(id, kLenPideFile);
  std::memcpy(&p[4], ruta.data(), std::min<std::size_t>(ruta.size(), kLenPath));
  return p;
}

// The four bytes of an answer. A listing sends its counts in the same form, so tests also compare
// those with this.
std::string respuesta(std::int32_t v) {
  std::string r(4, '\0');
  ponLeI32(&r[0], v);
  return r;
}

// One listener, one raw client and a user "ana" whose root is the temporary directory. Tests that
// need other users or options change them before calling arranca.
class BrondelManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    raiz = dir.path() + "/";
    proveedor.usuarios["ana"] = {"Secreta1", raiz};
    fab.o.provider = &proveedor;
  }
  // The client goes first and then the listener, while the factory, provider and log used by the
  // connections still exist.
  void TearDown() override {
    peer.reset();
    sv.reset();
  }

  // Listens on port 0, so the system picks a free port and puerto() tells which. Calling it again
  // replaces listener and client but keeps the log and the count of ended runs, hence the
  // log.limpia() and ++n in the loops. A failed ASSERT returns from here only, not from the test.
  void arranca() {
    sv.reset(new Csock_svThread);
    sv->escucha = &fab;
    ASSERT_NE(sv->liseningThread(0, "127.0.0.1", 1, 41), 0);
    peer.reset(new Csock_cl);
    ASSERT_EQ(peer->conectar("127.0.0.1", sv->puerto()), 0);
  }

  void envia(const std::string& p) {
    ASSERT_EQ(peer->envia_package(p.data(), static_cast<int>(p.size()), 0), 1);
  }
  // The next package from the server; "" with ok false when none came in time.
  std::string recibe(bool* ok = nullptr, int ms = 30000) {
    int r = peer->recibePackageMs(ms);
    if (ok) *ok = r != 0;
    return r ? std::string(peer->buf(), static_cast<std::size_t>(peer->len())) : std::string();
  }
  // Drops the ok of recibe, so "" may mean an empty package or none at all. Where that matters,
  // call envia and recibe apart.
  std::string pregunta(const std::string& p) {
    envia(p);
    return recibe();
  }
  // Waits until n runs have ended in total since the test began. The predicate is checked before
  // sleeping, so a run that ended earlier is not missed; false means the time ran out.
  bool esperaFin(int n = 1, int ms = 10000) {
    std::unique_lock<std::mutex> l(fab.e.m);
    return fab.e.cv.wait_for(l, std::chrono::milliseconds(ms),
                             [&] { return fab.e.terminados >= n; });
  }
  // Downloads over the raw peer: the request, the answer, then the stream into destino.
  bool descarga(const std::string& ruta, const std::string& destino, bool* respuestaOk) {
    // The receiver is set up and the destination opened before the request goes out, because the
    // stream follows an OK answer straight away on the same socket.
    Cb_file f;
    DataTransfer t;
    EXPECT_TRUE(t.setData(peer.get(), &f));
    EXPECT_TRUE(t.setMode(0, kBloque, kBuffers));
    EXPECT_NE(f.abre(destino.c_str(), 2, 1, 0), 0);
    std::string r = pregunta(pide(ID_PIDE_FILE, ruta));
    *respuestaOk = r == respuesta(RESP_OK);
    // On a refusal no stream follows, so the transfer is not started and the connection can take
    // the next request. The destination has been opened all the same.
    if (!*respuestaOk) return false;
    EXPECT_TRUE(t.start());
    while (t.currando()) t.esperaFin(10);
    // Closed before returning, so that the caller can read the copy back.
    f.cierra();
    return !t.isCanceled();
  }
  // Logs in and starts receiving a 48 MiB file "grande" into "copia" over the raw peer.
  void empiezaGrande(Cb_file* f, DataTransfer* t) {
    // The size is there to keep the transfer under way while the caller raises a flag or cancels.
    // f and t belong to the caller and must live until the transfer ends; a failed ASSERT only
    // leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    escribeFichero(dir.file("grande"), bytesAzar(48 << 20));
    arranca();
    ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
    ASSERT_TRUE(t->setData(peer.get(), f));
    ASSERT_TRUE(t->setMode(0, kBloque, kBuffers));
    ASSERT_NE(f->abre(dir.file("copia").c_str(), 2, 1, 0), 0);
    ASSERT_EQ(pregunta(pide(ID_PIDE_FILE, "grande")), respuesta(RESP_OK));
    ASSERT_TRUE(t->start());
  }
  // Log of the connection process, once its run has returned.
  std::vector<std::string> logFinal() {
    // Waits for the first ended run, so it suits tests with a single connection. Without the wait
    // the last lines could still be missing.
    EXPECT_TRUE(esperaFin());
    return log.lineas("ProcClient");
  }

  LogCapture log;
  TempDir dir;
  // The temporary directory with a final separator, so an expected log line is simply raiz plus
  // the requested name.
  std::string raiz;
  ProveedorPrueba proveedor;
  Fabrica fab;
  std::unique_ptr<Csock_svThread> sv;
  std::unique_ptr<Csock_cl> peer;
};

TEST_F(BrondelManagerTest, AnswersProbeBeforeAndAfterLogin) {
  arranca();
  EXPECT_EQ(pregunta(paquete(ID_OK, 4)), respuesta(RESP_OK));
  // Ten bytes instead of four get the same answer: a probe's length is not held against it.
  EXPECT_EQ(pregunta(paquete(ID_OK, 10)), respuesta(RESP_OK));
  EXPECT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  EXPECT_EQ(pregunta(paquete(ID_OK, 4)), respuesta(RESP_OK));
  envia(paquete(ID_DESCONECTA, 4));
  EXPECT_THAT(logFinal(), ElementsAre("Iniciada Conexion", "Presentado usuario ana",
                                      "Recibida desconexion", "Se desconecta proceso"));
  bool ok = true;
  recibe(&ok, 200);
  EXPECT_FALSE(ok) << "a disconnect is never answered";
}

struct CasoLogin {
  const char* nombre;
  std::string usuario;
  std::string clave;
  std::size_t len;
  bool conProveedor;
  const char* respuesta;   // "OK", "NO" or "" (none)
  // The lines expected after "Iniciada Conexion". For an accepted login just the first of them is
  // compared, since the disconnect adds more.
  std::vector<std::string> log;
};

TEST_F(BrondelManagerTest, ChecksLogins) {
  // Counterpart of the case that fills both 32-byte fields with no NUL: the server uses 31
  // characters of each, so the stored name and key have 31 and the login succeeds.
  proveedor.usuarios[std::string(31, 'u')] = {std::string(31, 'k'), raiz};
  const CasoLogin casos[] = {
      // clang-format off
      {"good", "ana", "Secreta1", 88, true, "OK", {"Presentado usuario ana"}},
      {"unknown", "bob", "ClaveBob", 88, true, "NO", {"Error al pillar datos de usuario: bob", "Se desconecta proceso"}},
      {"wrong key", "ana", "Secreta2", 88, true, "NO", {"Clave erronea para usuario ana", "Se desconecta proceso"}},
      {"key case", "ana", "secreta1", 88, true, "NO", {"Clave erronea para usuario ana", "Se desconecta proceso"}},
      {"empty key", "ana", "", 88, true, "NO", {"Clave erronea para usuario ana", "Se desconecta proceso"}},
      {"no provider", "ana", "Secreta1", 88, false, "NO", {"Error al pillar datos de usuario: ana", "Se desconecta proceso"}},
      {"fields without NUL", std::string(32, 'u'), std::string(32, 'k'), 88, true, "OK", {"Presentado usuario " + std::string(31, 'u')}},
      {"87 bytes", "ana", "Secreta1", 87, true, "", {"Paquete de presentacion defectuoso", "Se desconecta proceso"}},
      {"89 bytes", "ana", "Secreta1", 89, true, "", {"Paquete de presentacion defectuoso", "Se desconecta proceso"}},
      // clang-format on
  };
  int n = 0;
  for (const CasoLogin& c : casos) {
    log.limpia();
    // Has to come before arranca, because the options are copied when the connection's process is
    // made.
    fab.o.provider = c.conProveedor ? &proveedor : nullptr;
    arranca();
    std::string p = login(c.usuario, c.clave, c.len);
    envia(p);
    bool llego = false;
    // Where no answer is due, 300 ms of silence is enough; a due answer gets up to 5 s.
    std::string r = recibe(&llego, std::string(c.respuesta).empty() ? 300 : 5000);
    if (std::string(c.respuesta) == "OK") {
      EXPECT_EQ(r, respuesta(RESP_OK)) << c.nombre;
      // An accepted login leaves the conversation open, so it is ended here. Otherwise esperaFin
      // below would run out of time.
      envia(paquete(ID_DESCONECTA, 4));
    } else if (std::string(c.respuesta) == "NO") {
      EXPECT_EQ(r, respuesta(RESP_NO)) << c.nombre;
    } else {
      EXPECT_FALSE(llego) << c.nombre;
    }
    ASSERT_TRUE(esperaFin(++n)) << c.nombre;
    std::vector<std::string> l = log.lineas("ProcClient");
    ASSERT_FALSE(l.empty()) << c.nombre;
    EXPECT_EQ(l.front(), "Iniciada Conexion") << c.nombre;
    std::vector<std::string> resto(l.begin() + 1, l.end());
    if (std::string(c.respuesta) == "OK") resto.resize(1);   // then the disconnect lines
    EXPECT_EQ(resto, c.log) << c.nombre;
    for (const std::string& linea : l) {
      // An empty key is left out because every line contains the empty string. Just 31 characters
      // are searched for, since a key that fills its field would be logged without its last one.
      if (!c.clave.empty()) {
        EXPECT_THAT(linea, Not(HasSubstr(c.clave.substr(0, 31)))) << c.nombre;
      }
      // The stored key is looked for as well as the one sent: with "Secreta2" sent, a line that
      // showed the expected key would pass the check above.
      EXPECT_THAT(linea, Not(HasSubstr("Secreta1"))) << c.nombre;
    }
  }
}

// A login on a connection already logged in replaces the user and the root, so the same name gives
// another file. A failed one does not fall back to the earlier user: it is answered RESP_NO and
// ends the connection.
TEST_F(BrondelManagerTest, SecondLoginSwitchesRootAndAFailedOneEnds) {
  TempDir otra;
  escribeFichero(dir.file("f.txt"), "de ana");
  escribeFichero(otra.file("f.txt"), "de eva");
  proveedor.usuarios["eva"] = {"k2", otra.path() + "/"};
  arranca();
  bool ok = false;
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  EXPECT_TRUE(descarga("f.txt", dir.file("1"), &ok));
  ASSERT_EQ(pregunta(login("eva", "k2")), respuesta(RESP_OK));
  EXPECT_TRUE(descarga("f.txt", dir.file("2"), &ok));
  EXPECT_EQ(leeFichero(dir.file("1")), "de ana");
  EXPECT_EQ(leeFichero(dir.file("2")), "de eva");
  EXPECT_EQ(pregunta(login("eva", "mala")), respuesta(RESP_NO));
  std::vector<std::string> l = logFinal();
  EXPECT_EQ(l[l.size() - 2], "Clave erronea para usuario eva");
  EXPECT_EQ(l.back(), "Se desconecta proceso");
}

// Runs cambio (a rename or a removal) until it works, for up to the answer wait: on Windows a
// file the server has just sent may still be open for a moment, and no open file lets its
// directory be moved or removed.
void cuandoSePueda(const std::function<void(std::error_code&)>& cambio) {
  std::error_code ec;
  // 300 tries 100 ms apart make about 30 s, the default wait of recibe.
  for (int i = 0; i < 300; ++i) {
    cambio(ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Ends this helper only; the calling test records the failure and goes on.
  FAIL() << ec.message();
}

TEST_F(BrondelManagerTest, RequestsSeeTheRootAsItsPathNamesItNow) {
  // Within one login the root is moved away and another directory takes its path, then its
  // permissions change, then it is gone: each request follows what the path names now.
  TempDir base;
  std::string r = base.path() + "/raiz";
  std::filesystem::create_directories(r);
  escribeFichero(r + "/f.txt", "primera");
  proveedor.usuarios["ana"].raiz = r;
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  bool ok = false;
  EXPECT_TRUE(descarga("f.txt", dir.file("1"), &ok));
  cuandoSePueda(
      [&](std::error_code& ec) { std::filesystem::rename(r, base.path() + "/vieja", ec); });
  std::filesystem::create_directories(r);
  escribeFichero(r + "/f.txt", "segunda");
  EXPECT_TRUE(descarga("f.txt", dir.file("2"), &ok));
  EXPECT_EQ(leeFichero(dir.file("1")), "primera");
  EXPECT_EQ(leeFichero(dir.file("2")), "segunda");
  // With owner_exec alone a POSIX directory can be passed through but not read, so f.txt could
  // still be opened by its full path. The server is expected to refuse it all the same.
  if (!kNombresWindows) {
    std::filesystem::permissions(r, std::filesystem::perms::owner_exec);
    std::error_code ec;
    // Tries out whether the permissions bind this user. If the directory can still be listed, the
    // refusal cannot be expected and the check is left out.
    std::filesystem::directory_iterator it(r, ec);
    if (ec) {   // not when permissions bind no one here (root)
      descarga("f.txt", dir.file("3"), &ok);
      EXPECT_FALSE(ok) << "a root that can no longer be read serves nothing";
    }
    // Given back so that the removal below can list and empty the directory.
    std::filesystem::permissions(r, std::filesystem::perms::owner_all);
  }
  cuandoSePueda([&](std::error_code& ec) { std::filesystem::remove_all(r, ec); });
  descarga("f.txt", dir.file("4"), &ok);
  EXPECT_FALSE(ok) << "a root that is gone serves nothing";
  envia(paquete(ID_DESCONECTA, 4));
  std::vector<std::string> l = logFinal();
  // The two good downloads only: requests refused for an unreadable or missing root must not be
  // logged as successful.
  EXPECT_EQ(std::count(l.begin(), l.end(), "Descarga archivo Exitosa"), 2);
}

// With no login there is no root, so neither an absolute nor a relative path is served, and the
// log shows each path just as it was sent. The refusals do not end the conversation, as the probe
// after them shows.
TEST_F(BrondelManagerTest, RefusesDownloadBeforeLogin) {
  escribeFichero(dir.file("f.txt"), "x");
  arranca();
  EXPECT_EQ(pregunta(pide(ID_PIDE_FILE, raiz + "f.txt")), respuesta(RESP_NO));
  EXPECT_EQ(pregunta(pide(ID_PIDE_FILE, "f.txt")), respuesta(RESP_NO));
  EXPECT_EQ(pregunta(pide(ID_GET_FILES, "")), respuesta(RESP_NO));
  EXPECT_EQ(pregunta(paquete(ID_OK, 4)), respuesta(RESP_OK));
  envia(paquete(ID_DESCONECTA, 4));
  EXPECT_THAT(logFinal(),
              ElementsAre("Iniciada Conexion", "Peticion de descarga de archivo " + raiz + "f.txt",
                          "Peticion de descarga de archivo f.txt", "Recibida peticion de getFiles",
                          "Recibida desconexion", "Se desconecta proceso"));
}

TEST_F(BrondelManagerTest, ServesOnlyBelowTheRoot) {
  // root/sub/f.txt, root/a..b.txt, root/sub/dir/, and a secret beside the root.
  TempDir base;
  std::string r = base.path() + "/root";
  ASSERT_TRUE(std::filesystem::create_directories(r + "/sub/dir"));
  escribeFichero(r + "/sub/f.txt", "sub");
  escribeFichero(r + "/a..b.txt", "dots");
  escribeFichero(r + "/f.txt", "top");
  escribeFichero(base.path() + "/secreto", "secret");
  // Target of the request "2" below: a root joined to it without a separator would give
  // ".../root2", a file outside the root.
  escribeFichero(base.path() + "/root2", "sibling");
  bool fifo = creaFifo(r + "/fifo");
  proveedor.usuarios["ana"].raiz = r;   // no trailing separator: one is added
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  struct {
    const char* ruta;
    const char* contenido;   // null: refused
  } casos[] = {
      // clang-format off
      {"..\\secreto", nullptr},      {"../secreto", nullptr},
      {"sub\\..\\..\\secreto", nullptr}, {"sub/../../secreto", nullptr},
      {"\\f.txt", nullptr},          {"/f.txt", nullptr},
      {"C:\\f.txt", nullptr},        {"2", nullptr},
      {"missing.txt", nullptr},      {"sub", nullptr},
      {"sub\\dir", nullptr},         {"", nullptr},
      {"sub\\f.txt", "sub"},         {"sub/f.txt", "sub"},
      {"a..b.txt", "dots"},          {"f.txt", "top"},
      {"f.txt", "top"},
      // clang-format on
  };
  int i = 0;
  for (const auto& c : casos) {
    // A destination for each case, so a copy left by an earlier case cannot pass for this one.
    std::string destino = dir.file("d" + std::to_string(i++));
    bool ok = false;
    bool bien = descarga(c.ruta, destino, &ok);
    if (c.contenido) {
      EXPECT_TRUE(ok && bien) << c.ruta;
      EXPECT_EQ(leeFichero(destino), c.contenido) << c.ruta;
    } else {
      EXPECT_FALSE(ok) << c.ruta;
    }
  }
  // Skipped where no FIFO could be made. Opening one that has no writer can block, so the probe
  // that follows also shows that the connection still answers.
  if (fifo) {
    bool ok = true;
    descarga("fifo", dir.file("ff"), &ok);
    EXPECT_FALSE(ok) << "a FIFO is never streamed";
  }
  EXPECT_EQ(pregunta(paquete(ID_OK, 4)), respuesta(RESP_OK));
  envia(paquete(ID_DESCONECTA, 4));
  std::vector<std::string> l = logFinal();
  // The path is logged as joined, with the client's own separators and "..", even though the
  // request is then refused.
  EXPECT_THAT(l, ::testing::Contains("Peticion de descarga de archivo " + r + kSeparadorRuta +
                                     "..\\secreto"));
  // The five cases with contents: sub/f.txt under both separators, a..b.txt, and f.txt twice.
  EXPECT_EQ(std::count(l.begin(), l.end(), "Descarga archivo Exitosa"), 5);
  EXPECT_EQ(l.back(), "Se desconecta proceso");
}

TEST_F(BrondelManagerTest, JoinsARootWithoutSeparatorWithThePlatformsOwn) {
  // The root as the platform writes it (Z:\\srv\\alice on Windows), with no separator at its
  // end; "." components name the directory they stand in.
  std::string r = dir.path() + "/alice";
  ASSERT_TRUE(std::filesystem::create_directories(r + "/sub"));
  escribeFichero(r + "/ok.txt", "ok");
  escribeFichero(r + "/sub/f.txt", "sub");
  // Gives the root the platform's own separator throughout; where that is "/" nothing changes.
  std::replace(r.begin(), r.end(), '/', kSeparadorRuta);
  proveedor.usuarios["ana"].raiz = r;
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  // Windows drops a dot or space at the end of a name, so "ok.txt." would open ok.txt there; such
  // names are refused on every platform. The last path leads back into the root but is refused
  // too, as it goes through "..".
  struct {
    const char* ruta;
    const char* contenido;   // null: refused
  } casos[] = {
      // clang-format off
      {"ok.txt", "ok"},        {"./ok.txt", "ok"},
      {".\\ok.txt", "ok"},     {"sub/./f.txt", "sub"},
      {".\\sub\\.\\f.txt", "sub"}, {".", nullptr},
      {"ok.txt.", nullptr},    {"ok.txt ", nullptr},
      {"...", nullptr},        {".\\..\\alice\\ok.txt", nullptr},
      // clang-format on
  };
  int i = 0;
  for (const auto& c : casos) {
    std::string destino = dir.file("d" + std::to_string(i++));
    bool ok = false;
    bool bien = descarga(c.ruta, destino, &ok);
    if (c.contenido) {
      EXPECT_TRUE(ok && bien) << c.ruta;
      EXPECT_EQ(leeFichero(destino), c.contenido) << c.ruta;
    } else {
      EXPECT_FALSE(ok) << c.ruta;
    }
  }
  envia(paquete(ID_DESCONECTA, 4));
  std::vector<std::string> l = logFinal();
  const std::string raizUnida = r + kSeparadorRuta;
  EXPECT_THAT(l, ::testing::Contains("Peticion de descarga de archivo " + raizUnida + "ok.txt"));
  EXPECT_THAT(l, ::testing::Contains("Peticion de descarga de archivo " + raizUnida + ".\\ok.txt"));
  EXPECT_EQ(std::count(l.begin(), l.end(), "Descarga archivo Exitosa"), 5);
}

TEST_F(BrondelManagerTest, CutsTheJoinedPathAt255) {
  // A root of exactly 250 characters: of a 10-character request the first 5 are used.
  std::string r = dir.path();
  // Adds directories of up to 60 letters until the path has 249 characters. From 20, each full
  // step adds 61, giving 81, 142 and 203, and a last name of 45 letters plus its separator reaches
  // 249.
  while (r.size() < 249) {
    std::string comp(std::min<std::size_t>(60, 249 - r.size() - 1), 'd');
    if (comp.empty()) comp = "d";
    r += "/" + comp;
  }
  ASSERT_EQ(r.size(), 249u);
  ASSERT_TRUE(std::filesystem::create_directories(r));
  r += "/";
  // With its final separator the root has 250 characters, so 255 - 250 = 5 remain for the name:
  // "abcdefghij" is cut to "abcde", the file made here.
  escribeFichero(r + "abcde", "cinco");
  proveedor.usuarios["ana"].raiz = r;
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  bool ok = false;
  EXPECT_TRUE(descarga("abcdefghij", dir.file("out"), &ok));
  EXPECT_EQ(leeFichero(dir.file("out")), "cinco");
  envia(paquete(ID_DESCONECTA, 4));
  EXPECT_THAT(logFinal(), ::testing::Contains("Peticion de descarga de archivo " + r + "abcde"));
}

// The log tells which rule the root broke, while the client gets the same RESP_NO as for a wrong
// key. The long root has 1 + 254 + 1 = 256 characters.
TEST_F(BrondelManagerTest, RefusesUnusableRoots) {
  struct {
    const char* nombre;
    std::string raiz;
    std::string porque;
  } casos[] = {
      // clang-format off
      {"empty", "", "Raiz vacia para usuario ana"},
      {"relative", "files/", "Raiz no absoluta para usuario ana: files/"},
      {"too long", "/" + std::string(254, 'r') + "/", "Raiz demasiado larga para usuario ana"},
      // clang-format on
  };
  int n = 0;
  for (const auto& c : casos) {
    log.limpia();
    proveedor.usuarios["ana"].raiz = c.raiz;
    arranca();
    EXPECT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_NO)) << c.nombre;
    ASSERT_TRUE(esperaFin(++n)) << c.nombre;
    EXPECT_THAT(log.lineas("ProcClient"),
                ElementsAre("Iniciada Conexion", c.porque, "Error al pillar datos de usuario: ana",
                            "Se desconecta proceso"))
        << c.nombre;
  }
}

// A good listing is five packages: RESP_OK, the number of files, their names, the number of
// directories, their names. A refused one is a single RESP_NO and the conversation goes on.
TEST_F(BrondelManagerTest, ListsDirectories) {
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() + "/sub/b"));
  std::filesystem::create_directories(dir.path() + "/sub/a");
  std::filesystem::create_directories(dir.path() + "/vacio");
  escribeFichero(dir.file("sub/y.txt"), "1");
  escribeFichero(dir.file("sub/x.txt"), "2");
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  envia(pide(ID_GET_FILES, "sub"));
  EXPECT_EQ(recibe(), respuesta(RESP_OK));
  EXPECT_EQ(recibe(), respuesta(2));
  // Each name ends in NUL, so two names of five letters take 12 bytes; the length is given because
  // the literal has NULs inside. y.txt was created first, so this also checks that names come
  // sorted.
  EXPECT_EQ(recibe(), std::string("x.txt\0y.txt\0", 12));
  EXPECT_EQ(recibe(), respuesta(2));
  EXPECT_EQ(recibe(), std::string("a\0b\0", 4));
  envia(pide(ID_GET_FILES, "vacio"));
  EXPECT_EQ(recibe(), respuesta(RESP_OK));
  EXPECT_EQ(recibe(), respuesta(0));
  EXPECT_EQ(recibe(), "");
  EXPECT_EQ(recibe(), respuesta(0));
  bool ok = false;
  // An empty package and a missing one both read as "", so ok is needed to tell that this one
  // really came.
  EXPECT_EQ(recibe(&ok), "");
  EXPECT_TRUE(ok) << "the empty storage block is still sent";
  EXPECT_EQ(pregunta(pide(ID_GET_FILES, "missing")), respuesta(RESP_NO));
  EXPECT_EQ(pregunta(pide(ID_GET_FILES, "..")), respuesta(RESP_NO));
  // A request of the wrong length is logged as a listing request before its length is looked at,
  // then ends the connection with no answer. That makes the fifth such line below.
  EXPECT_EQ(pregunta(paquete(ID_GET_FILES, 259)), "");
  EXPECT_THAT(
      logFinal(),
      ElementsAre("Iniciada Conexion", "Presentado usuario ana", "Recibida peticion de getFiles",
                  "Recibida peticion de getFiles", "Recibida peticion de getFiles",
                  "Recibida peticion de getFiles", "Recibida peticion de getFiles",
                  "Paquete ok defectuoso", "Se desconecta proceso"));
}

// Three kinds of bad package: too short to hold an id, an unknown id, and a known id with the
// wrong length. Each ends the connection unanswered, with its own line just before the closing
// one.
TEST_F(BrondelManagerTest, EndsOnMalformedPackages) {
  struct {
    std::string paquete;
    const char* linea;
  } casos[] = {
      // clang-format off
      {paquete(3, 4), "Id cab no reconocido"},       {paquete(4, 8), "Id cab no reconocido"},
      {paquete(5, 4), "Id cab no reconocido"},       {paquete(8, 4), "Id cab no reconocido"},
      {paquete(-1, 4), "Id cab no reconocido"},      {std::string(), "Datos erroneos"},
      {std::string("\x02", 1), "Datos erroneos"},    {std::string(3, '\0'), "Datos erroneos"},
      {paquete(ID_PIDE_FILE, 261), "Paquete ok defectuoso"},
      {paquete(ID_PIDE_FILE, 4), "Paquete ok defectuoso"},
      // clang-format on
  };
  int n = 0;
  for (const auto& c : casos) {
    log.limpia();
    arranca();
    envia(c.paquete);
    bool llego = true;
    recibe(&llego, 300);
    EXPECT_FALSE(llego) << c.linea;
    ASSERT_TRUE(esperaFin(++n)) << c.linea;
    std::vector<std::string> l = log.lineas("ProcClient");
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], c.linea);
    EXPECT_EQ(l.back(), "Se desconecta proceso");
  }
}

// The flag is up before the first receive, so the run ends without reading a package and logs
// nothing between its first and last lines.
TEST_F(BrondelManagerTest, StopFlagAlreadySetEndsAtOnce) {
  fab.o.paradaPrevia = true;
  arranca();
  EXPECT_TRUE(esperaFin());
  EXPECT_THAT(log.lineas("ProcClient"), ElementsAre("Iniciada Conexion", "Se desconecta proceso"));
  bool llego = true;
  recibe(&llego, 100);
  EXPECT_FALSE(llego);
}

TEST_F(BrondelManagerTest, LeavesWhenThePeerDrops) {
  // At 2 s an attempt the idle limit is over half an hour away, far beyond the 10 s that logFinal
  // waits.
  fab.o.esperaIntento = 2000;   // the drop, not the idle limit, must end it
  arranca();
  ASSERT_EQ(pregunta(paquete(ID_OK, 4)), respuesta(RESP_OK));
  peer.reset();
  EXPECT_THAT(logFinal(), ElementsAre("Iniciada Conexion", "Sale por desconexion del socket",
                                      "Se desconecta proceso"));
}

// The stop flag is acted on between requests, not inside a transfer: the client gets the whole
// file, the success is logged, and only then does the conversation leave.
TEST_F(BrondelManagerTest, FlagRaisedDuringATransferActsAfterIt) {
  fab.o.usaFlagServidor = false;
  Cb_file f;
  DataTransfer t;
  ASSERT_NO_FATAL_FAILURE(empiezaGrande(&f, &t));
  ponFlag(&fab.e.flagPropio, 1);
  while (t.currando()) t.esperaFin(10);
  f.cierra();
  EXPECT_FALSE(t.isCanceled());
  std::vector<std::string> l = logFinal();
  EXPECT_THAT(l, ElementsAre("Iniciada Conexion", "Presentado usuario ana",
                             "Peticion de descarga de archivo " + raiz + "grande",
                             "Descarga archivo Exitosa", "Sale por desconexion del socket",
                             "Se desconecta proceso"));
  EXPECT_EQ(leeFichero(dir.file("copia")), leeFichero(dir.file("grande")));
}

// A cancelled transfer is not treated like a refused request: the server logs the failure and ends
// the connection instead of waiting for more.
TEST_F(BrondelManagerTest, ClientCancelEndsTheProcess) {
  Cb_file f;
  DataTransfer t;
  ASSERT_NO_FATAL_FAILURE(empiezaGrande(&f, &t));
  t.cancel();
  while (t.currando()) t.esperaFin(10);
  EXPECT_TRUE(t.isCanceled());
  std::vector<std::string> l = logFinal();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "Error al descargar archivo");
}

}   // namespace

namespace {

class BrondelManagerLimitesTest : public BrondelManagerTest {
protected:
  // The server side's socket of the running connection, once run has started.
  Csock_cl* servidor() {
    // Polls for up to 2.5 s, 5 ms at a time, as the process starts on its own after the client
    // connects. The socket returned is borrowed and good only while the run lasts.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(fab.e.m);
        if (fab.e.sock) return fab.e.sock;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }
};

TEST_F(BrondelManagerLimitesTest, IdleLimitIsTheThousandAndFirstEmptyAttempt) {
  // No wait per attempt, so the 1001 attempts take moments instead of about 50 s.
  fab.o.esperaIntento = 0;
  arranca();
  Csock_cl* s = servidor();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(esperaFin(1, 60000));
  EXPECT_THAT(
      log.lineas("ProcClient"),
      ElementsAre("Iniciada Conexion", "Sobrepasado tiempo de espera.", "Se desconecta proceso"));
  // A thousand empty attempts are allowed and the next one ends the run, so the count stops at
  // 1001 exactly.
  EXPECT_EQ(fab.e.intentos, 1001);
}

TEST_F(BrondelManagerLimitesTest, APackageRestartsTheIdleCount) {
  // Slow enough to step in: from attempt 990, where the probe is sent, to the 1001st there are
  // about 22 ms, while the whole idle wait stays near 2 s.
  fab.o.esperaIntento = 2;
  arranca();
  Csock_cl* s = servidor();
  ASSERT_NE(s, nullptr);
  while (s->intentos() < 990) std::this_thread::sleep_for(std::chrono::microseconds(200));
  envia(paquete(ID_OK, 4));
  EXPECT_EQ(recibe(), respuesta(RESP_OK));
  ASSERT_TRUE(esperaFin(1, 60000));
  EXPECT_THAT(
      log.lineas("ProcClient"),
      ElementsAre("Iniciada Conexion", "Sobrepasado tiempo de espera.", "Se desconecta proceso"));
  // Some 990 empty attempts before the probe (a few more on a slow host, never past the limit
  // of 1000), then 1001 empty ones: without the restart it would have ended at 1001.
  EXPECT_GE(fab.e.intentos, 990 + 1001);
}

// The sends of one listing do not stop at the first failure: the RESP_OK logs "Error al enviar
// ok", the two counts and two name blocks log four "strArray" lines, and the connection ends after
// the last.
TEST_F(BrondelManagerLimitesTest, FailedSendsOfAListingEndAfterAllFive) {
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() + "/sub"));
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  Csock_cl* s = servidor();
  ASSERT_NE(s, nullptr);
  s->cierraEnvio();   // the server's sends fail from here on; its receives go on
  envia(pide(ID_GET_FILES, "sub"));
  EXPECT_THAT(
      logFinal(),
      ElementsAre("Iniciada Conexion", "Presentado usuario ana", "Recibida peticion de getFiles",
                  "Error al enviar ok", "Error al enviar strArray", "Error al enviar strArray",
                  "Error al enviar strArray", "Error al enviar strArray", "Se desconecta proceso"));
}

// Each kind of answer has its own log line when it cannot be sent, and any such failure ends the
// connection, even after requests that would otherwise let it go on.
TEST_F(BrondelManagerLimitesTest, FailedAnswersEndTheProcess) {
  struct {
    const char* nombre;
    bool conLogin;
    std::string peticion;
    const char* linea;
  } casos[] = {
      // clang-format off
      {"probe", false, paquete(ID_OK, 4), "Error al enviar ok"},
      {"login", false, login("ana", "Secreta1"), "Error al enviar ok en presentacion"},
      {"refused file", true, pide(ID_PIDE_FILE, "missing"), "Error al enviar no en descarga"},
      {"refused listing", true, pide(ID_GET_FILES, "missing"), "Error al enviar no"},
      // clang-format on
  };
  int n = 0;
  for (const auto& c : casos) {
    log.limpia();
    arranca();
    if (c.conLogin) {
      // The login comes before cierraEnvio because its answer still has to get through.
      ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
    }
    Csock_cl* s = servidor();
    ASSERT_NE(s, nullptr);
    s->cierraEnvio();
    envia(c.peticion);
    ASSERT_TRUE(esperaFin(++n)) << c.nombre;
    std::vector<std::string> l = log.lineas("ProcClient");
    ASSERT_GE(l.size(), 2u) << c.nombre;
    EXPECT_EQ(l[l.size() - 2], c.linea) << c.nombre;
    EXPECT_EQ(l.back(), "Se desconecta proceso") << c.nombre;
    std::lock_guard<std::mutex> lk(fab.e.m);
    fab.e.sock = nullptr;
  }
}

}   // namespace

namespace {

// Hostile peers: random ids, lengths and bodies, on many connections one after another.
// Each connection ends or goes on as its packages say; none may crash or hold the server,
// and a well-behaved client is served afterwards.
TEST_F(BrondelManagerTest, SurvivesRandomPackages) {
  escribeFichero(dir.file("f.txt"), "bien");
  sv.reset(new Csock_svThread);
  sv->escucha = &fab;
  ASSERT_NE(sv->liseningThread(0, "127.0.0.1", 1, 41), 0);
  // A fixed start makes each run send the same sequence. It must not be zero: the xor and shift
  // steps would then yield zero for ever.
  std::uint32_t x = 12345;
  // Moves x on by one step and returns a value from 0 to n - 1. The state is shared, so adding or
  // removing a call changes all that follows.
  auto azar = [&x](std::uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  };
  // Lengths at and around those the server checks: 4 for a bare id, 88 for a login, 260 for a
  // request with a path, along with empty, very short and large ones.
  const std::size_t largos[] = {0, 1, 3, 4, 5, 87, 88, 89, 259, 260, 261, 344, 4096};
  for (int c = 0; c < 150; ++c) {
    Csock_cl p;
    ASSERT_EQ(p.conectar("127.0.0.1", sv->puerto()), 0);
    for (int k = 0; k < 6; ++k) {
      std::size_t len = largos[azar(sizeof largos / sizeof largos[0])];
      std::string pk = bytesAzar(len, x);
      // Ids run from -1 to 8, so known and unknown ones are mixed. Packages under four bytes have
      // no room for an id and stay as they are.
      if (len >= 4) ponLeI32(&pk[0], static_cast<std::int32_t>(azar(10)) - 1);
      // azar(3) is called first, so the sequence moves on by the same step whatever the length.
      // About one in three packages of 88 bytes becomes a real login.
      if (azar(3) == 0 && len == 88) {   // sometimes a real login, so later ids are reached
        pk = login("ana", "Secreta1");
      }
      // A failed send means the server has already ended this connection, which is a fair outcome
      // here; the next client takes over.
      if (p.envia_package(pk.data(), static_cast<int>(pk.size()), 0) != 1) break;
      // The answer, if there is one, is not checked. The short wait gives the server time to act
      // on the package and keeps 150 connections quick.
      p.recibePackageMs(20);
    }
  }
  // Starts a new listener on the same factory, so this last connection adds to the same log and
  // state as the random ones.
  arranca();
  ASSERT_EQ(pregunta(login("ana", "Secreta1")), respuesta(RESP_OK));
  bool ok = false;
  EXPECT_TRUE(descarga("f.txt", dir.file("copia"), &ok));
  EXPECT_EQ(leeFichero(dir.file("copia")), "bien");
  std::vector<std::string> l = log.lineas("ProcClient");
  // The 150 random connections and the last good one: each was accepted and started its
  // conversation.
  EXPECT_EQ(std::count(l.begin(), l.end(), "Iniciada Conexion"), 151);
}

}   // namespace
