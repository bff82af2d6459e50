// The client's listing call, its failure kinds and byte counts, and downloads into a sink of
// the caller's: against the real connection process on loopback, and against scripted
// servers for answers the real one never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "IdataTransfer.h"
#include "StrArray.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const char* const kIp = "127.0.0.1";

std::vector<std::string> nombres(const StrArray& a) {
  std::vector<std::string> r;
  for (int i = 0; i < a.count(); ++i) r.push_back(a.get(i));
  return r;
}

// A sink that keeps the bytes in memory.
class Memoria : public IdataTransfer {
public:
  // Only set_it matters for a download. The reading side reports no bytes and nothing further to
  // read, so this object cannot serve as a source.
  std::int64_t getNB_it() override { return 0; }
  std::int64_t getNext_it(void*, std::int64_t) override { return -1; }
  bool setPosition_it(std::int64_t) override { return true; }
  bool set_it(void* b, std::int64_t n) override {
    datos.append(static_cast<const char*>(b), static_cast<std::size_t>(n));
    return true;
  }
  std::string datos;
};

class BrondelClientListaTest : public ::testing::Test {
protected:
  // The tree is laid out before the server starts. b.txt is written before a.txt, so a listing in
  // creation order would not match the order that the first test expects.
  void SetUp() override {
    fs::create_directories(raiz() + "sub/vacio");
    fs::create_directories(raiz() + "d");
    escribeFichero(raiz() + "b.txt", "bb");
    escribeFichero(raiz() + "a.txt", "a");
    escribeFichero(raiz() + "sub/c.bin", bytesAzar(300000));
    prov.agrega("ana", "clave1", raiz());
    ASSERT_TRUE(srv.arranca());
  }
  std::string raiz() const { return dir.path() + "/srv/"; }
  void entra(BrondelClient& c) {
    ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
    ASSERT_TRUE(c.Presenta("ana", "clave1"));
  }

  // Members are destroyed in reverse order: the server goes first, while the provider it points
  // to, the directory it serves and the log capture still exist. Keep srv last.
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  ServidorPrueba srv{&prov};
};

TEST_F(BrondelClientListaTest, ListsFilesAndSubdirectoriesAndTheConversationGoesOn) {
  BrondelClient c;
  entra(c);
  StrArray f, d;
  ASSERT_TRUE(c.listaDir("", &f, &d));
  EXPECT_THAT(nombres(f), ElementsAre("a.txt", "b.txt"));
  EXPECT_THAT(nombres(d), ElementsAre("d", "sub"));
  // The same two StrArray objects are reused, so these expectations also show that each listing
  // replaces the previous names instead of adding to them.
  ASSERT_TRUE(c.listaDir("sub", &f, &d));
  EXPECT_THAT(nombres(f), ElementsAre("c.bin"));
  EXPECT_THAT(nombres(d), ElementsAre("vacio"));
  ASSERT_TRUE(c.listaDir("sub/vacio", &f, &d));
  EXPECT_THAT(nombres(f), IsEmpty());
  EXPECT_THAT(nombres(d), IsEmpty());
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloNinguno);

  // The same connection then serves a download, whose bytes the client reports.
  ASSERT_TRUE(c.DescargaFile("sub/c.bin", (dir.path() + "/c.bin").c_str()));
  EXPECT_EQ(leeFichero(dir.path() + "/c.bin"), bytesAzar(300000));
  EXPECT_EQ(c.getBytes(), 300000);
  EXPECT_EQ(c.getTamano(), 300000);
  EXPECT_TRUE(c.desconecta());
}

// A storage block far above the receive buffer's first 64 KiB, in many TCP segments.
TEST_F(BrondelClientListaTest, ListingLargerThanTheFirstBufferArrivesWhole) {
  std::vector<std::string> esperados;
  // Numbers from 10000 to 12999 all have five digits, so creation order is also alphabetical order
  // and esperados needs no sort. Each name has 37 characters; 3000 of them make 111000 bytes even
  // without terminators, well over 65536.
  for (int i = 0; i < 3000; ++i) {
    std::string n = "fichero-con-un-nombre-largo-" + std::to_string(10000 + i) + ".dat";
    esperados.push_back(n);
    escribeFichero(raiz() + "d/" + n, "");
  }
  BrondelClient c;
  entra(c);
  StrArray f, d;
  ASSERT_TRUE(c.listaDir("d", &f, &d));
  EXPECT_GT(f.storageLen(), 64 * 1024);
  EXPECT_EQ(nombres(f), esperados);
  EXPECT_TRUE(c.enviaOk());
}

TEST_F(BrondelClientListaTest, RefusedListingsFailAndTheConversationGoesOn) {
  BrondelClient antes;
  ASSERT_TRUE(antes.conecta(kIp, srv.puerto()));
  StrArray f, d;
  // A refusal is an answer in its own right: the call fails with kFalloRechazo, yet the connection
  // stays open, as the following probe shows.
  EXPECT_FALSE(antes.listaDir("", &f, &d));   // no login yet
  EXPECT_EQ(antes.getFallo(), BrondelClient::kFalloRechazo);
  EXPECT_TRUE(antes.enviaOk());

  BrondelClient c;
  entra(c);
  // In turn: a missing name, a file instead of a directory, a path that climbs out of the root and
  // back, an absolute path, and a climb hidden behind a valid subdirectory.
  for (const char* ruta : {"nada", "a.txt", "../srv", "/etc", "sub/../../srv"}) {
    // Puts a stale entry in the list first, so that a count of 0 afterwards proves the failed call
    // emptied it.
    f.add("resto");
    EXPECT_FALSE(c.listaDir(ruta, &f, &d)) << ruta;
    EXPECT_EQ(c.getFallo(), BrondelClient::kFalloRechazo) << ruta;
    EXPECT_EQ(f.count(), 0) << ruta;
    EXPECT_TRUE(c.enviaOk()) << ruta;
  }
  // 256 characters are one too many for the path. The fault is the argument's, not the server's,
  // and the conversation is still in step afterwards.
  EXPECT_FALSE(c.listaDir(std::string(256, 'x').c_str(), &f, &d));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloArgumento);
  EXPECT_TRUE(c.enviaOk());
}

TEST_F(BrondelClientListaTest, DownloadFailuresSayWhy) {
  BrondelClient c;
  entra(c);
  EXPECT_FALSE(c.DescargaFile("nada.txt", (dir.path() + "/x").c_str()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloRechazo);
  // The local text belongs to failures on this machine, so a refusal by the server leaves it
  // empty, while the unopenable destination below fills it.
  EXPECT_STREQ(c.getTextoLocal(), "");

  EXPECT_FALSE(c.DescargaFile("a.txt", (dir.path() + "/no/existe/x").c_str()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloLocal);
  EXPECT_STRNE(c.getTextoLocal(), "");

  ASSERT_TRUE(c.DescargaFile("b.txt", (dir.path() + "/b").c_str()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloNinguno);
  EXPECT_EQ(c.getBytes(), 2);
}

TEST_F(BrondelClientListaTest, DownloadsIntoACallersSink) {
  BrondelClient c;
  OyentePrueba oyente;
  c.setLisener(&oyente);
  entra(c);
  Memoria m;
  ASSERT_TRUE(c.DescargaEn("sub/c.bin", &m));
  EXPECT_EQ(m.datos, bytesAzar(300000));
  // The listener is not cleared between the two downloads, so its list grows by one end event for
  // each call, the refused one included.
  EXPECT_THAT(oyente.fines(), ElementsAre(true));
  Memoria vacia;
  EXPECT_FALSE(c.DescargaEn("nada", &vacia));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloRechazo);
  EXPECT_THAT(oyente.fines(), ElementsAre(true, false));
}

// Scripted servers: the probe is answered, the listing request gets what the case says.
struct CasoLista {
  const char* nombre;
  std::vector<std::string> paquetes;   // sent after the request, then the script ends
  int fallo;                           // missing: kFalloSinRespuesta; malformed: kFalloFueraDePaso
};

TEST(BrondelClientListaCrudoTest, MalformedOrCutListingClosesTheConnection) {
  const std::string ok = paqueteInt(RESP_OK);
  const int sin = BrondelClient::kFalloSinRespuesta, mal = BrondelClient::kFalloFueraDePaso;
  // Strings holding NULs are built with an explicit length, since a plain literal would stop at
  // the first one. In "fewer names than counted" the count says 2 but the two bytes "a\0" hold a
  // single name.
  const std::vector<CasoLista> casos = {
      // clang-format off
      {"closed after RESP_OK", {ok}, sin},
      {"fewer names than counted", {ok, paqueteInt(2), std::string("a\0", 2)}, mal},
      {"block without its last NUL", {ok, paqueteInt(1), "a"}, mal},
      {"negative count", {ok, paqueteInt(-1), ""}, mal},
      {"an empty name", {ok, paqueteInt(2), std::string("a\0\0", 3)}, mal},
      {"count of 8 bytes", {ok, paqueteInt(0, "xxxx"), ""}, mal},
      {"an answer that is no answer", {paqueteInt(5)}, mal},
      {"an ok of 8 bytes", {paqueteInt(RESP_OK, "xxxx")}, mal},
      {"closed before the second list", {ok, paqueteInt(0), ""}, sin},
      // clang-format on
  };
  for (const CasoLista& caso : casos) {
    // The script captures caso by reference; sv is destroyed at the end of each round, before the
    // loop moves on to another case.
    ServidorGuion sv([&](Csock_cl* s) {
      if (!esperaPaquete(s, 10000)) return;   // the probe
      enviaPaquete(s, paqueteInt(RESP_OK));
      if (!esperaPaquete(s, 10000) || s->len() != kLenPideFile) return;
      for (const std::string& p : caso.paquetes) enviaPaquete(s, p);
      esperaPaquete(s, 2000);   // a probe after the failure must find no connection
    });
    ASSERT_TRUE(sv.arranca());
    BrondelClient c;
    ASSERT_TRUE(c.conecta(kIp, sv.puerto())) << caso.nombre;
    StrArray f, d;
    EXPECT_FALSE(c.listaDir("dir", &f, &d)) << caso.nombre;
    EXPECT_EQ(c.getFallo(), caso.fallo) << caso.nombre;
    // Even where the first list was well formed, as in the last case, a failed call must hand back
    // neither list.
    EXPECT_EQ(f.count() + d.count(), 0) << caso.nombre;
    EXPECT_FALSE(c.enviaOk()) << caso.nombre;
    // A second listing reports kFalloSinConexion rather than the first failure again, which shows
    // that the fault is set anew by each call and that the client has closed its socket.
    StrArray f2, d2;
    EXPECT_FALSE(c.listaDir("dir", &f2, &d2)) << caso.nombre;
    EXPECT_EQ(c.getFallo(), BrondelClient::kFalloSinConexion) << caso.nombre;
  }
}

// The server announces 1 MiB, sends one block and drops the connection.
TEST(BrondelClientListaCrudoTest, DroppedStreamIsReportedAsDropped) {
  TempDir dir;
  ServidorGuion sv([](Csock_cl* s) {
    if (!esperaPaquete(s, 10000)) return;
    enviaPaquete(s, paqueteInt(RESP_OK));
    if (!esperaPaquete(s, 10000)) return;
    enviaPaquete(s, paqueteInt(RESP_OK));
    // One type byte and eight size bytes. Index 3 is the size's third byte, so 0x10 there means
    // 0x10 << 16 = 1048576.
    std::string tam(9, '\0');
    tam[0] = 'S';
    tam[3] = '\x10';   // 1 MiB, little-endian
    enviaPaquete(s, tam);
    // Only 51200 of the 1048576 announced bytes are sent before the script returns. The client
    // must call that a cut stream and still report the announced size.
    enviaPaquete(s, "D" + std::string(51200, 'x'));
  });
  ASSERT_TRUE(sv.arranca());
  BrondelClient c;
  ASSERT_TRUE(c.conecta(kIp, sv.puerto()));
  EXPECT_FALSE(c.DescargaFile("f", dir.file("f").c_str()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloCortada);
  EXPECT_EQ(c.getTamano(), 1024 * 1024);
}

}   // namespace
