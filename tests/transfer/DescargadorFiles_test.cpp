/*
 * Runs batches of a list downloader against a server on loopback and checks what a caller can
 * observe: the end and progress told to a listener, the files on disk, and the log lines of client
 * and server. The fixture registers one account, starts the server and points the downloader at
 * it; descarga() then starts a batch, waits for the listener and joins the thread. A batch runs on
 * its own thread, so results are read after a join, a cancel or a destructor that waits for it.
 * The server side ends in its own time, which is why lineasServidor() waits for the connection's
 * last line first. Table-driven tests clear the log for each case, since log expectations are
 * exact lists.
 */
#include "DescargadorFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "StrArray.h"
#include "brondel_prueba.h"
#include "servidor_guion.h"
#include "mardek_port.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char* const kIp = "127.0.0.1";
const int kEsperaLote = 30000;   // ms; bounds a batch that never reports its end

// A line shorter than the prefix does not count, because compare() then sees two strings of
// different length. A prefix without a path counts requests for whatever file; adding the path
// narrows it to one.
int cuentaEmpiezaPor(const std::vector<std::string>& lineas, const std::string& prefijo) {
  int n = 0;
  for (const std::string& l : lineas)
    if (l.compare(0, prefijo.size(), prefijo) == 0) ++n;
  return n;
}

// Overall progress of a batch: starts at 0, only rises, stays within 0..100.
void compruebaProgreso(const std::vector<double>& e) {
  // A fatal assertion leaves just this helper, here before front() would read an empty vector.
  // Batches that report no progress must therefore be checked with IsEmpty() instead.
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.front(), 0);
  // Strictly greater: telling the same percentage twice is a failure too.
  for (std::size_t i = 1; i < e.size(); ++i) EXPECT_GT(e[i], e[i - 1]) << "step " << i;
  EXPECT_LE(e.back(), 100);
}

// Lists one level, names only, subdirectories included. The iteration order is unspecified, so
// compare the result with at most one expected name or ignore the order.
std::vector<std::string> entradas(const fs::path& dir) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(dir)) r.push_back(e.path().filename().string());
  return r;
}

// The downloader against the real server; "ana" / "clave1" with root <tmp>/srv/, batches
// into <tmp>/cli/dest/.
class DescargadorFilesTest : public ::testing::Test {
protected:
  // The server must be started before setServer(), because its port is read from the running
  // server. A fatal failure here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(raiz() + "sub");
    fs::create_directories(destino());
    prov.agrega("ana", "clave1", raiz());
    ASSERT_TRUE(srv.arranca());
    d.setServer(kIp, srv.puerto(), "clave1", "ana");
  }
  // Both paths end in a slash, so tests can append a bare file name.
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string destino() const { return dir.path() + "/cli/dest/"; }
  // Appends to the shared list without clearing it; tests with several cases build a local
  // StrArray instead.
  void lista(std::initializer_list<const char*> nombres) {
    for (const char* n : nombres) files.add(n);
  }
  // Starts a batch into destino() and waits for its end.
  void descarga(OyentePrueba* o) {
    ASSERT_TRUE(d.iniciaDescarga(&files, destino().c_str(), o));
    if (o) {
      // Not fatal, so that a batch that times out still reaches the join below.
      EXPECT_TRUE(o->esperaFines(1, kEsperaLote));
    }
    // Without a listener this join is the one thing that waits for the batch.
    d.join();
  }
  // The server's lines once its connection process has ended.
  std::vector<std::string> lineasServidor() {
    // Reading the log earlier could miss lines the server has still to write. On a timeout the
    // test is marked failed, but the lines so far are returned.
    EXPECT_TRUE(log.espera("Se desconecta proceso", 10000));
    return log.lineas("ProcClient");
  }

  // Members are destroyed in reverse order, so the log outlives the server and the downloader that
  // cause lines in it.
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  // Declared after prov because it keeps a pointer to it and must be gone first.
  ServidorPrueba srv{&prov};
  StrArray files;
  OyentePrueba oyente;
  DescargadorFiles d;   // last: its thread ends before everything it uses
};

TEST_F(DescargadorFilesTest, DownloadsTheListOverOneConnection) {
  // 1048579 bytes is odd, so it cannot be a whole number of even-sized blocks, while 2097152 is a
  // power of two; the pair covers a partial and a full last block.
  const std::string a = bytesAzar(1024 * 1024 + 3, 1), b = bytesAzar(2 * 1024 * 1024, 2);
  escribeFichero(raiz() + "a.bin", a);
  escribeFichero(raiz() + "sub/b.bin", b);
  escribeFichero(raiz() + "sub/c.bin", "");
  // Both separators are accepted in an entry, and the directory part is dropped locally:
  // "sub\c.bin" arrives as "c.bin".
  lista({"a.bin", "sub/b.bin", "sub\\c.bin"});
  descarga(&oyente);

  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_EQ(leeFichero(destino() + "a.bin"), a);
  EXPECT_EQ(leeFichero(destino() + "b.bin"), b);
  EXPECT_TRUE(existeFichero(destino() + "c.bin"));
  compruebaProgreso(oyente.estados());
  EXPECT_EQ(oyente.estados().back(), 100);
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
  std::vector<std::string> sv = lineasServidor();
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Iniciada Conexion"), 1);
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Presentado usuario ana"), 1);
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Descarga archivo Exitosa"), 3);
  // The last two lines in order show that the client said goodbye before the connection closed.
  EXPECT_EQ(sv.back(), "Se desconecta proceso");
  EXPECT_EQ(sv[sv.size() - 2], "Recibida desconexion");
}

TEST_F(DescargadorFilesTest, StartsAgainRightAfterABatchHasEnded) {
  escribeFichero(raiz() + "a.bin", "uno");
  lista({"a.bin"});
  ASSERT_TRUE(d.iniciaDescarga(&files, destino().c_str(), &oyente));
  ASSERT_TRUE(oyente.esperaFines(1, kEsperaLote));
  // The thread may still be closing when the listener hears the end.
  OyentePrueba segundo;
  // There is deliberately no join() before this call: iniciaDescarga() itself has to cope with a
  // previous thread that has told its end but not yet finished.
  ASSERT_TRUE(d.iniciaDescarga(&files, destino().c_str(), &segundo));
  EXPECT_TRUE(segundo.esperaFines(1, kEsperaLote));
  d.join();
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_THAT(segundo.fines(), ElementsAre(true));
  compruebaProgreso(segundo.estados());
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz", "final Feliz"));
}

TEST_F(DescargadorFilesTest, EmptyListConnectsLogsInAndSaysGoodbye) {
  // Nothing was added to the list, so the batch succeeds with no progress at all, not with a jump
  // to 100.
  descarga(&oyente);
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_THAT(oyente.estados(), IsEmpty());
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
  EXPECT_THAT(lineasServidor(), ElementsAre("Iniciada Conexion", "Presentado usuario ana",
                                            "Recibida desconexion", "Se desconecta proceso"));
}

TEST_F(DescargadorFilesTest, StopsAtTheFirstFileThatFails) {
  escribeFichero(raiz() + "a.bin", "primero");
  escribeFichero(raiz() + "c.bin", "tercero");
  lista({"a.bin", "falta.bin", "c.bin"});
  descarga(&oyente);

  EXPECT_THAT(oyente.fines(), ElementsAre(false));
  EXPECT_EQ(leeFichero(destino() + "a.bin"), "primero");
  EXPECT_FALSE(existeFichero(destino() + "c.bin"));
  compruebaProgreso(oyente.estados());
  EXPECT_THAT(log.lineas("PideFile"),
              ElementsAre("Error al descargar falta.bin en " + destino() + "falta.bin"));
  std::vector<std::string> sv = lineasServidor();
  // The two requests are for a.bin and the missing file, whose request is logged as well; c.bin is
  // not asked for.
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Peticion de descarga de archivo"), 2);
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Peticion de descarga de archivo " + raiz() + "c.bin"), 0);
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Recibida desconexion"), 0);   // dropped without a goodbye
}

TEST_F(DescargadorFilesTest, CancelBeforeTheFirstFileStillSaysGoodbye) {
  escribeFichero(raiz() + "a.bin", "datos");
  lista({"a.bin"});
  // The test relies on the cancel being raised before the batch reaches its first file. Connecting
  // and logging in still happen, and a cancelled batch ends as a success.
  ASSERT_TRUE(d.iniciaDescarga(&files, destino().c_str(), &oyente));
  d.cancelaDesc();
  // cancelaDesc returns after the end has been told.
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_THAT(oyente.estados(), IsEmpty());
  // An empty directory also rules out a leftover temporary file.
  EXPECT_THAT(entradas(destino()), IsEmpty());
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
  EXPECT_THAT(lineasServidor(), ElementsAre("Iniciada Conexion", "Presentado usuario ana",
                                            "Recibida desconexion", "Se desconecta proceso"));
}

TEST_F(DescargadorFilesTest, CancelDuringAFileLetsItFinishAndFetchesNoMore) {
  const std::string a = bytesAzar(2 * 1024 * 1024, 5);
  escribeFichero(raiz() + "a.bin", a);
  escribeFichero(raiz() + "b.bin", "segundo");
  lista({"a.bin", "b.bin"});
  std::promise<void> empezado;
  bool primero = true;
  oyente.alEstado = [&](double) {
    // Progress is told repeatedly, and a second set_value() on the same promise would throw. The
    // flag needs no lock because this callback alone uses it.
    if (!primero) return;
    primero = false;
    empezado.set_value();
    // Holds the first file until the owner's cancel has been raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_TRUE(d.iniciaDescarga(&files, destino().c_str(), &oyente));
  // Cancelling before the first progress report could stop the batch ahead of a.bin, which is the
  // case of the previous test.
  ASSERT_EQ(empezado.get_future().wait_for(std::chrono::milliseconds(kEsperaLote)),
            std::future_status::ready);
  d.cancelaDesc();

  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_EQ(leeFichero(destino() + "a.bin"), a);
  EXPECT_FALSE(existeFichero(destino() + "b.bin"));
  compruebaProgreso(oyente.estados());
  EXPECT_EQ(oyente.estados().back(), 50);   // one file of two
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
  std::vector<std::string> sv = lineasServidor();
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Peticion de descarga de archivo"), 1);
  EXPECT_EQ(cuentaEmpiezaPor(sv, "Recibida desconexion"), 1);
}

TEST_F(DescargadorFilesTest, KeyComesBeforeUserInSetServer) {
  struct Caso {
    const char* key;
    const char* user;
    bool entra;
  };
  // The same two words swapped: with "ana" as key and "clave1" as user the login fails, and the
  // error line names the user, "clave1".
  const Caso casos[] = {{"clave1", "ana", true}, {"ana", "clave1", false}};
  for (const Caso& caso : casos) {
    log.limpia();
    OyentePrueba o;
    d.setServer(kIp, srv.puerto(), caso.key, caso.user);
    descarga(&o);
    EXPECT_THAT(o.fines(), ElementsAre(caso.entra)) << caso.key;
    EXPECT_THAT(log.lineas("PideFile"),
                ElementsAre(caso.entra ? "final Feliz" : "Error al presentarse a: clave1"))
        << caso.key;
  }
}

TEST_F(DescargadorFilesTest, EntriesWithoutAFileNameFailAndWriteNothing) {
  escribeFichero(raiz() + "sub/a.bin", "a");
  // The parent of the destination is watched as well, since an entry such as ".." would resolve to
  // it.
  const fs::path cli = dir.path() + "/cli";
  struct Caso {
    const char* entrada;
    const char* nombre;   // what follows the directory in the logged destination
    bool soloWindows;     // a name only Windows would rewrite
  };
  // The logged name is what follows the last separator: "sub\.." gives ".." and "sub/" gives
  // nothing. Windows drops a trailing dot, treats CON as a device and reads "a.bin:x" as a stream
  // of a.bin, hence the flagged rows.
  const Caso casos[] = {{"", "", false},
                        {"sub/", "", false},
                        {"..", "..", false},
                        {".", ".", false},
                        {"sub\\..", "..", false},
                        {"sub/.", ".", false},
                        {"sub/a.bin.", "a.bin.", true},
                        {"sub/CON", "CON", true},
                        {"a.bin:x", "a.bin:x", true}};
  for (const Caso& caso : casos) {
    if (caso.soloWindows && !kNombresWindows) continue;
    log.limpia();
    StrArray una;
    una.add(caso.entrada);
    OyentePrueba o;
    ASSERT_TRUE(d.iniciaDescarga(&una, destino().c_str(), &o)) << caso.entrada;
    EXPECT_TRUE(o.esperaFines(1, kEsperaLote)) << caso.entrada;
    // The batch was given a pointer to una, so the thread must end before this pass destroys it.
    d.join();
    EXPECT_THAT(o.fines(), ElementsAre(false)) << caso.entrada;
    EXPECT_THAT(log.lineas("PideFile"),
                ElementsAre(std::string("Error al descargar ") + caso.entrada + " en " + destino() +
                            caso.nombre))
        << caso.entrada;
    EXPECT_THAT(entradas(cli), ElementsAre("dest")) << caso.entrada;
    EXPECT_TRUE(fs::is_directory(destino())) << caso.entrada;
    EXPECT_THAT(entradas(destino()), IsEmpty()) << caso.entrada;
    // Zero requests means the client refuses the entry before asking. The wait inside
    // lineasServidor() also keeps this connection's late lines out of the next case's log.
    EXPECT_EQ(cuentaEmpiezaPor(lineasServidor(), "Peticion de descarga de archivo"), 0)
        << caso.entrada;
  }
}

TEST_F(DescargadorFilesTest, DirectoryWithoutFinalSeparatorTakesTheFilesInside) {
  escribeFichero(raiz() + "a.bin", "uno");
  escribeFichero(raiz() + "sub/b.bin", "dos");
  // An existing local file has to be replaced, not kept.
  escribeFichero(destino() + "b.bin", "lo que habia");
  lista({"a.bin", "sub/b.bin"});
  std::string sinBarra = destino();
  // Plain concatenation would now turn "dest" and "a.bin" into "desta.bin" beside the directory;
  // the final check on the parent would show it.
  sinBarra.pop_back();
  ASSERT_TRUE(d.iniciaDescarga(&files, sinBarra.c_str(), &oyente));
  ASSERT_TRUE(oyente.esperaFines(1, kEsperaLote));
  d.join();
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_EQ(leeFichero(destino() + "a.bin"), "uno");
  EXPECT_EQ(leeFichero(destino() + "b.bin"), "dos");
  EXPECT_THAT(entradas(dir.path() + "/cli"), ElementsAre("dest"));
}

TEST_F(DescargadorFilesTest, RunsAndLogsWithoutAListener) {
  escribeFichero(raiz() + "a.bin", "sin oyente");
  lista({"a.bin"});
  descarga(nullptr);
  EXPECT_EQ(leeFichero(destino() + "a.bin"), "sin oyente");
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
}

TEST_F(DescargadorFilesTest, FailsWhenTheServerCannotBeReached) {
  int puerto;
  {
    // Started just to obtain a port and destroyed at the end of the block, so nothing listens
    // there when the batch connects.
    ServidorGuion cerrado([](Csock_cl*) {});
    ASSERT_TRUE(cerrado.arranca());
    puerto = cerrado.puerto();
  }
  d.setServer(kIp, puerto, "clave1", "ana");
  lista({"a.bin"});
  descarga(&oyente);
  EXPECT_THAT(oyente.fines(), ElementsAre(false));
  EXPECT_THAT(log.lineas("PideFile"),
              ElementsAre("Error al conectar a: 127.0.0.1:" + std::to_string(puerto)));
}

TEST_F(DescargadorFilesTest, OverlongTextsAreRefusedNotCut) {
  escribeFichero(raiz() + "a.bin", "a");
  const std::string largo256(256, 'x'), largo32(32, 'x');
  // 250 characters of directory and a 10-character name make 260.
  const std::string dir250 = dir.path() + "/" + std::string(250 - dir.path().size() - 2, 'd') + "/";
  escribeFichero(raiz() + "0123456789", "b");
  // linea is the single client line expected; conecta tells whether the batch gets as far as the
  // server before failing.
  struct Caso {
    std::string ip, key, user, dirDestino, linea;
    bool conecta;
  };
  const Caso casos[] = {
      // clang-format off
      {largo256, "clave1", "ana", destino(), "Direccion del servidor demasiado larga", false},
      {kIp, largo32, "ana", destino(), "Clave demasiado larga", false},
      {kIp, "clave1", largo32, destino(), "Nombre de usuario demasiado largo", false},
      {kIp, "clave1", "ana", largo256, "Directorio de destino demasiado largo", false},
      {kIp, "clave1", "ana", dir250, "Error al descargar 0123456789 en " + dir250 + "0123456789",
       true},
      // clang-format on
  };
  // The path, a slash, 250 - size - 2 letters and a slash add up to 250: for a path of 20, 20 + 1
  // + 228 + 1.
  ASSERT_EQ(dir250.size(), 250u);
  for (const Caso& caso : casos) {
    log.limpia();
    StrArray una;
    una.add("0123456789");
    OyentePrueba o;
    d.setServer(caso.ip.c_str(), srv.puerto(), caso.key.c_str(), caso.user.c_str());
    ASSERT_TRUE(d.iniciaDescarga(&una, caso.dirDestino.c_str(), &o)) << caso.linea;
    EXPECT_TRUE(o.esperaFines(1, kEsperaLote)) << caso.linea;
    d.join();
    EXPECT_THAT(o.fines(), ElementsAre(false)) << caso.linea;
    EXPECT_THAT(log.lineas("PideFile"), ElementsAre(caso.linea));
    // The combined path is found too long after login, so the server sees a connection but no file
    // request. The other texts are refused before connecting, leaving no server line to wait for.
    if (caso.conecta) {
      EXPECT_EQ(cuentaEmpiezaPor(lineasServidor(), "Peticion de descarga de archivo"), 0);
    } else {
      EXPECT_THAT(log.lineas("ProcClient"), IsEmpty()) << caso.linea;
    }
  }
  EXPECT_EQ(prov.consultas(), 1);   // only the batch whose texts all fit logged in
}

TEST_F(DescargadorFilesTest, DestructorWaitsForTheBatch) {
  escribeFichero(raiz() + "a.bin", "datos");
  lista({"a.bin"});
  {
    // A local downloader, so that the closing brace runs its destructor while the fixture's list
    // and listener are still alive. Whether a.bin arrived depends on when the cancel lands, so it
    // is not checked.
    DescargadorFiles otro;
    otro.setServer(kIp, srv.puerto(), "clave1", "ana");
    ASSERT_TRUE(otro.iniciaDescarga(&files, destino().c_str(), &oyente));
  }
  // Destroying a running downloader cancels it; the end is told before the object goes.
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  EXPECT_THAT(log.lineas("PideFile"), ElementsAre("final Feliz"));
}

}   // namespace
