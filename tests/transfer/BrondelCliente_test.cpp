// The client for C++ programs (BrondelCliente.h): against the real connection process on
// loopback, and against scripted servers for answers the real one never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "BrondelCliente.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "codigo_le.h"
#include "servidor_guion.h"
#include "servidor_hostil.h"
#include "testutil.h"

namespace fs = std::filesystem;
using brondel::Cliente;
using brondel::Conexion;
using brondel::Entrada;
using brondel::Fallo;
using brondel::Resultado;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const char* const kIp = "127.0.0.1";

// Only the one field changes; the rest keep the defaults of Opciones, so two clients made with
// true and false differ in nothing but what they ask for.
brondel::Opciones conExtensiones(bool si) {
  brondel::Opciones o;
  o.extensiones = si;
  return o;
}

// What a batch told: each file's end, in the order the calls came, and the largest count
// of bytes its progress gave.
struct Lote {
  // orden and fallos grow together, one element per end call, so fallos[n] belongs to file
  // orden[n] and not to file n. Tests check orden first, and once it reads 0, 1, 2 and so on the
  // two numberings agree.
  std::vector<std::size_t> orden;
  std::vector<Fallo> fallos;
  std::vector<std::int64_t> maxBytes;
  // The returned function holds this, so the Lote has to stay alive and in place until the batch
  // returns. The same goes for progreso().
  brondel::FinLote fin() {
    return [this](std::size_t i, const Resultado& r) {
      orden.push_back(i);
      fallos.push_back(r.fallo);
    };
  }
  brondel::ProgresoLote progreso() {
    return [this](std::size_t i, std::int64_t b, std::int64_t) {
      // The vector grows on demand: a first call for file 2 makes it three long, with zeros for
      // files 0 and 1. Files after the last one that reported have no element at all, so a reader
      // must pad it before comparing.
      if (maxBytes.size() <= i) maxBytes.resize(i + 1, 0);
      maxBytes[i] = std::max(maxBytes[i], b);
    };
  }
};

// Drops everything but the name and the directory flag and keeps the order, so a listing can be
// compared with a literal and a wrong order fails too.
std::vector<std::pair<std::string, bool>> pares(const std::vector<Entrada>& e) {
  std::vector<std::pair<std::string, bool>> r;
  for (const Entrada& x : e) r.emplace_back(x.nombre, x.directorio);
  return r;
}

class BrondelClienteTest : public ::testing::Test {
protected:
  // The tree and the user are in place before the server starts, so a client can log in as soon as
  // arranca() returns. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    fs::create_directories(raiz() + "docs/sub");
    fs::create_directories(dir.path() + "/cli");
    escribeFichero(raiz() + "leeme.txt", "Hola");
    escribeFichero(raiz() + "docs/guia.txt", contenido);
    prov.agrega("ana", "clave1", raiz());
    ASSERT_TRUE(srv.arranca());
  }
  // Ends in a slash because callers append relative names directly, as in raiz() + "docs/sub".
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string local(const std::string& n) const { return dir.path() + "/cli/" + n; }

  // The order of these members matters: they are built top to bottom and destroyed in reverse. srv
  // is given the address of prov and serves files below dir, so it must be declared after both and
  // go away before them.
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  ServidorPrueba srv{&prov};
  // Built with the fixture, before SetUp writes it to docs/guia.txt. Its 300000 bytes are the
  // large file of these tests, against the 4 bytes of leeme.txt.
  const std::string contenido = bytesAzar(300000);
};

TEST_F(BrondelClienteTest, ConnectsLogsInDownloadsListsAndSaysGoodbye) {
  {
    // The client lives in an inner block so that its destructor runs before the server's log is
    // examined below.
    Cliente c(kIp, srv.puerto(), "ana", "clave1");
    ASSERT_TRUE(c.estado()) << c.estado().texto;
    ASSERT_TRUE(c.abierto());

    // Each progress call is kept as a pair of bytes so far and total. The last pair must be 300000
    // and 300000.
    std::vector<std::pair<std::int64_t, std::int64_t>> avances;
    Resultado r =
        c.descarga("docs/guia.txt", local("guia.txt"), [&](std::int64_t b, std::int64_t t) {
          avances.emplace_back(b, t);
          return true;
        });
    ASSERT_TRUE(r) << r.texto;
    EXPECT_EQ(leeFichero(local("guia.txt")), contenido);
    ASSERT_FALSE(avances.empty());
    EXPECT_EQ(avances.back(), std::make_pair(static_cast<std::int64_t>(contenido.size()),
                                             static_cast<std::int64_t>(contenido.size())));
    // Compares each count with the one before it, so it starts at 1. Equal neighbours are
    // accepted; a count that goes back is not.
    for (std::size_t i = 1; i < avances.size(); ++i)
      EXPECT_LE(avances[i - 1].first, avances[i].first) << i;

    // A leading '/' is the user's root.
    ASSERT_TRUE(c.descarga("/leeme.txt", local("leeme.txt"))) << c.estado().texto;
    EXPECT_EQ(leeFichero(local("leeme.txt")), "Hola");

    std::vector<Entrada> e;
    ASSERT_TRUE(c.lista("/", &e)) << c.estado().texto;
    // Names come sorted, with files and directories mixed: docs before leeme.txt. The second
    // listing below reuses e without clearing it, so lista has to replace what the vector held.
    EXPECT_EQ(pares(e),
              (std::vector<std::pair<std::string, bool>>{{"docs", true}, {"leeme.txt", false}}));
    ASSERT_TRUE(c.lista("docs/", &e)) << c.estado().texto;
    EXPECT_EQ(pares(e),
              (std::vector<std::pair<std::string, bool>>{{"guia.txt", false}, {"sub", true}}));
    EXPECT_TRUE(c.abierto());
  }
  // The destructor said goodbye.
  EXPECT_TRUE(log.espera("Recibida desconexion", 10000));
}

TEST_F(BrondelClienteTest, EachFailureHasItsKindAndTheConversationGoesOnWhereItCan) {
  // One object goes through the whole test: unopened, refused at login, turned down for its
  // arguments, open, and closed again. It shows that abre can be called again on a client whose
  // last attempt failed.
  Cliente c;
  // Nothing works before abre.
  Resultado r = c.descarga("leeme.txt", local("x"));
  EXPECT_EQ(r.fallo, Fallo::kSinConexion) << r.texto;
  std::vector<Entrada> e;
  EXPECT_EQ(c.lista("", &e).fallo, Fallo::kSinConexion);
  EXPECT_EQ(c.cierra().fallo, Fallo::kSinConexion);

  r = c.abre(kIp, srv.puerto(), "ana", "mala");
  EXPECT_EQ(r.fallo, Fallo::kRechazado) << r.texto;
  EXPECT_THAT(r.texto, HasSubstr("login refused"));
  EXPECT_FALSE(c.abierto());
  // A 40 character user name is reported as a bad argument, not as a refused login like the wrong
  // password above.
  r = c.abre(kIp, srv.puerto(), std::string(40, 'a'), "clave1");
  EXPECT_EQ(r.fallo, Fallo::kArgumento) << r.texto;
  ASSERT_TRUE(c.abre(kIp, srv.puerto(), "ana", "clave1")) << c.estado().texto;

  // This file is the destination of most of the failing downloads below and is read again after
  // each one. If a failure truncated or replaced it, "antes" would be gone.
  escribeFichero(local("guardado.txt"), "antes");
  fs::create_directories(local("undir"));
  // A path that leaves the root gets the same kind as a missing file. For the two local write
  // failures the expected text is the remote name, which does not occur in the local path given,
  // so the message must say which download failed.
  struct Caso {
    const char* name;
    std::string remoto;
    std::string local;
    Fallo fallo;
    const char* texto;
  } casos[] = {
      {"missing file", "nada.txt", local("guardado.txt"), Fallo::kNoExiste, "no such file"},
      {"missing directory", "nada/x.txt", local("guardado.txt"), Fallo::kNoExiste, "no such"},
      {"a directory", "docs", local("guardado.txt"), Fallo::kEsDirectorio, "is a directory"},
      {"a directory below", "/docs/sub", local("guardado.txt"), Fallo::kEsDirectorio,
       "is a directory"},
      {"outside the root", "../fuera.txt", local("guardado.txt"), Fallo::kNoExiste, "no such"},
      {"too long", std::string(300, 'x'), local("guardado.txt"), Fallo::kArgumento, "too long"},
      {"a local directory", "leeme.txt", local("undir"), Fallo::kEscrituraLocal, "leeme.txt"},
      {"no local directory", "leeme.txt", local("no/hay/x.txt"), Fallo::kEscrituraLocal,
       "leeme.txt"},
  };
  for (const Caso& k : casos) {
    r = c.descarga(k.remoto, k.local);
    EXPECT_EQ(r.fallo, k.fallo) << k.name << ": " << r.texto;
    EXPECT_THAT(r.texto, HasSubstr(k.texto)) << k.name;
    // The outcome is also kept in the client: estado() must agree with the result just returned.
    EXPECT_EQ(c.estado().fallo, k.fallo) << k.name;
    EXPECT_TRUE(c.abierto()) << k.name;
    EXPECT_EQ(leeFichero(local("guardado.txt")), "antes") << k.name;
  }

  struct CasoLista {
    const char* name;
    std::string remoto;
    Fallo fallo;
  } listas[] = {
      {"missing directory", "nada", Fallo::kNoExiste},
      {"a file", "leeme.txt", Fallo::kRechazado},
  };
  for (const CasoLista& k : listas) {
    // A leftover entry goes in before each call, so an empty vector afterwards proves that a
    // failed lista clears it rather than leaving old entries that could pass for a result.
    e.push_back(Entrada{"resto", false});
    r = c.lista(k.remoto, &e);
    EXPECT_EQ(r.fallo, k.fallo) << k.name << ": " << r.texto;
    EXPECT_TRUE(e.empty()) << k.name;
  }

  // After all of that the connection still serves.
  ASSERT_TRUE(c.descarga("leeme.txt", local("otro.txt"))) << c.estado().texto;
  EXPECT_EQ(leeFichero(local("otro.txt")), "Hola");

  // A cancel leaves the destination as it was; the connection is kept only if it still
  // answers, and abierto() tells which.
  r = c.descarga("docs/guia.txt", local("guardado.txt"),
                 [](std::int64_t, std::int64_t) { return false; });
  EXPECT_EQ(r.fallo, Fallo::kCancelada) << r.texto;
  EXPECT_EQ(leeFichero(local("guardado.txt")), "antes");
  // Both outcomes of a cancel are accepted. If the connection survived, it must serve a download
  // and close properly; if not, the next call must say there is no connection. Either way the
  // client ends up closed for the checks after this.
  if (c.abierto()) {
    EXPECT_TRUE(c.descarga("leeme.txt", local("guardado.txt"))) << c.estado().texto;
    EXPECT_TRUE(c.cierra());
  } else {
    EXPECT_EQ(c.descarga("leeme.txt", local("x")).fallo, Fallo::kSinConexion);
  }
  EXPECT_FALSE(c.abierto());
  EXPECT_EQ(c.descarga("leeme.txt", local("x")).fallo, Fallo::kSinConexion);
}

TEST_F(BrondelClienteTest, MovedClientKeepsTheConnection) {
  Cliente a(kIp, srv.puerto(), "ana", "clave1");
  ASSERT_TRUE(a.estado()) << a.estado().texto;
  // Move construction hands the open session to b, which downloads without logging in again, while
  // a reports itself closed. The assignment below does the same into a client that was never
  // opened.
  Cliente b(std::move(a));
  EXPECT_FALSE(a.abierto());   // NOLINT: moved from on purpose
  ASSERT_TRUE(b.descarga("leeme.txt", local("m.txt"))) << b.estado().texto;
  Cliente c;
  c = std::move(b);
  ASSERT_TRUE(c.descarga("leeme.txt", local("n.txt"))) << c.estado().texto;
}

// Every pairing of a client that asks for the extensions or not and a server that knows them
// or not (the scripted one answers the plain probe): what was granted, and a download over it.
TEST_F(BrondelClienteTest, TheStepsOfAbreAndTheExtensionsGranted) {
  // This server answers any file request with "Hola", the same text leeme.txt has on the real one,
  // so the loop can check the downloaded file the same way for both.
  hostil::Servidor viejo([](std::int32_t, const std::string&) { return hostil::flujo("Hola"); });
  ASSERT_TRUE(viejo.arranca());
  // The extensions are expected only where pide is true and servidorViejo is false, which is the
  // first row alone.
  struct Caso {
    const char* name;
    bool pide;
    bool servidorViejo;
    bool concedidas;
  } casos[] = {
      {"asked, granted", true, false, true},
      {"not asked", false, false, false},
      {"asked of a server that knows none", true, true, false},
      {"not asked of a server that knows none", false, true, false},
  };
  for (const Caso& k : casos) {
    Cliente c(conExtensiones(k.pide));
    // The steps have a fixed order: presenta before conecta fails for lack of a connection.
    EXPECT_EQ(c.presenta("ana", "clave1").fallo, Fallo::kSinConexion) << k.name;
    const int puerto = k.servidorViejo ? viejo.puerto() : srv.puerto();
    ASSERT_TRUE(c.conecta(kIp, puerto)) << k.name << ": " << c.estado().texto;
    // Connected is not yet open: until presenta succeeds, abierto() stays false and downloads are
    // turned down. The extensions can already be read at this point, since conecta is the step
    // that settles them.
    EXPECT_FALSE(c.abierto()) << k.name;
    EXPECT_EQ(c.descarga("leeme.txt", local("x")).fallo, Fallo::kSinConexion) << k.name;
    EXPECT_EQ(c.extensiones().lote, k.concedidas) << k.name;
    EXPECT_EQ(c.extensiones().reanuda, k.concedidas) << k.name;
    EXPECT_EQ(c.extensiones().arbol, k.concedidas) << k.name;
    ASSERT_TRUE(c.presenta("ana", "clave1")) << k.name << ": " << c.estado().texto;
    EXPECT_TRUE(c.abierto()) << k.name;
    ASSERT_TRUE(c.descarga("leeme.txt", local("pasos.txt"))) << k.name << ": " << c.estado().texto;
    EXPECT_EQ(leeFichero(local("pasos.txt")), "Hola") << k.name;
    EXPECT_TRUE(c.sondea()) << k.name;
  }
  // A refused login ends the connection: presenta again needs a new conecta.
  Cliente c;
  ASSERT_TRUE(c.conecta(kIp, srv.puerto())) << c.estado().texto;
  EXPECT_EQ(c.presenta("ana", "mala").fallo, Fallo::kRechazado);
  EXPECT_EQ(c.presenta("ana", "clave1").fallo, Fallo::kSinConexion);
  EXPECT_FALSE(c.abierto());
}

TEST_F(BrondelClienteTest, DownloadsIntoASinkOfTheCallers) {
  Cliente c(kIp, srv.puerto(), "ana", "clave1");
  ASSERT_TRUE(c.estado()) << c.estado().texto;
  struct Caso {
    const char* name;
    std::string remoto;
    std::size_t tomaHasta;   // the sink says no once it holds this much
    Fallo fallo;
  } casos[] = {
      {"a file", "docs/guia.txt", std::string::npos, Fallo::kNinguno},
      {"a small file", "/leeme.txt", std::string::npos, Fallo::kNinguno},
      {"a sink that cannot take it", "docs/guia.txt", 0, Fallo::kEscrituraLocal},
      {"a directory", "docs", std::string::npos, Fallo::kEsDirectorio},
      {"nothing there", "nada.txt", std::string::npos, Fallo::kNoExiste},
  };
  for (const Caso& k : casos) {
    std::string recibido;
    // Starts at -1 so that a download whose progress was never called cannot be mistaken for one
    // that reported 0 bytes.
    std::int64_t ultimo = -1;
    Resultado r = c.descargaEn(
        k.remoto,
        [&](const char* d, std::size_t n) {
          // With tomaHasta at npos the test is never true and the sink takes everything. With 0 it
          // holds on the first call, as 0 >= 0, so the sink refuses the first piece and keeps
          // nothing.
          if (recibido.size() >= k.tomaHasta) return false;
          recibido.append(d, n);
          return true;
        },
        [&](std::int64_t b, std::int64_t) {
          ultimo = b;
          return true;
        });
    EXPECT_EQ(r.fallo, k.fallo) << k.name << ": " << r.texto;
    if (k.fallo == Fallo::kNinguno) {
      const std::string esperado = k.remoto == "docs/guia.txt" ? contenido : "Hola";
      EXPECT_EQ(recibido, esperado) << k.name;
      EXPECT_EQ(ultimo, static_cast<std::int64_t>(esperado.size())) << k.name;
      EXPECT_EQ(c.bytes(), static_cast<std::int64_t>(esperado.size())) << k.name;
    }
    // The conversation goes on after each of them; after a stream cut short, only where
    // the server still answers (abierto() tells).
    if (!c.abierto()) {
      // Only the refused sink may cost the connection; a directory or a missing name must leave it
      // open. The client is opened again so that the next case, which shares it, starts from a
      // working session.
      EXPECT_EQ(k.fallo, Fallo::kEscrituraLocal) << k.name;
      ASSERT_TRUE(c.abre(kIp, srv.puerto(), "ana", "clave1")) << k.name;
    }
    ASSERT_TRUE(c.descarga("leeme.txt", local("tras.txt"))) << k.name << ": " << c.estado().texto;
  }
}

TEST_F(BrondelClienteTest, ContinuesAPartialFileWhereTheServerResumes) {
  // The first 150000 bytes of the real content, so it is a true beginning of the file.
  const std::string mitad = contenido.substr(0, contenido.size() / 2);
  // desde is the offset the download should continue from. Only a true beginning with the
  // extensions granted gives 150000. The 9 bytes of "otra cosa" do not match the remote file, so
  // that case starts again at 0, as does the same true half when resuming was not granted.
  struct Caso {
    const char* name;
    bool extensiones;
    bool hayParcial;
    std::string parcial;
    std::int64_t desde;
  } casos[] = {
      {"half of it held", true, true, mitad, static_cast<std::int64_t>(mitad.size())},
      {"no partial file", true, false, "", 0},
      {"an empty partial file", true, true, "", 0},
      {"another file's start", true, true, "otra cosa", 0},
      {"a server that does not resume", false, true, mitad, 0},
  };
  for (const Caso& k : casos) {
    Cliente c(kIp, srv.puerto(), "ana", "clave1", conExtensiones(k.extensiones));
    ASSERT_TRUE(c.estado()) << k.name << ": " << c.estado().texto;
    EXPECT_EQ(c.extensiones().reanuda, k.extensiones) << k.name;
    const std::string destino = local("guia.txt");
    const std::string parcial = destino + ".parcial";
    // Clears what the case before left, since every case uses the same two paths. fs::remove just
    // returns false when there is nothing to remove.
    fs::remove(destino);
    fs::remove(parcial);
    if (k.hayParcial) escribeFichero(parcial, k.parcial);
    // -2 marks that no call has come yet, so the lambda keeps the first count only. That count may
    // start at the bytes already held but must not exceed the 300000 of the file.
    std::int64_t primero = -2;
    Resultado r = c.reanuda("docs/guia.txt", destino, parcial, [&](std::int64_t b, std::int64_t) {
      if (primero == -2) primero = b;
      return true;
    });
    ASSERT_TRUE(r) << k.name << ": " << r.texto;
    EXPECT_EQ(leeFichero(destino), contenido) << k.name;
    EXPECT_FALSE(existeFichero(parcial)) << k.name;
    // desde() gives the point of continuation, while bytes() covers the whole file: in the first
    // case 150000 and 300000, not the 150000 that were still to come.
    EXPECT_EQ(c.desde(), k.desde) << k.name;
    EXPECT_EQ(c.bytes(), static_cast<std::int64_t>(contenido.size())) << k.name;
    EXPECT_LE(primero, static_cast<std::int64_t>(contenido.size())) << k.name;
  }
  // A failure leaves the destination alone and the partial file as it was, for later.
  Cliente c(kIp, srv.puerto(), "ana", "clave1");
  escribeFichero(local("nada.txt"), "antes");
  escribeFichero(local("nada.txt.parcial"), "empiezo");
  Resultado r = c.reanuda("nada.txt", local("nada.txt"), local("nada.txt.parcial"));
  EXPECT_EQ(r.fallo, Fallo::kNoExiste) << r.texto;
  EXPECT_EQ(leeFichero(local("nada.txt")), "antes");
  EXPECT_EQ(leeFichero(local("nada.txt.parcial")), "empiezo");
  EXPECT_TRUE(c.abierto());
}

// With batches granted the files come back to back; without, one request each. Either way
// one end per file, in order, and a refused one does not stop the others.
TEST_F(BrondelClienteTest, ABatchTellsEachFilesEndInOrder) {
  for (bool extensiones : {true, false}) {
    const std::string name = extensiones ? "batches granted" : "one request each";
    Cliente c(kIp, srv.puerto(), "ana", "clave1", conExtensiones(extensiones));
    ASSERT_TRUE(c.estado()) << name << ": " << c.estado().texto;
    EXPECT_EQ(c.extensiones().lote, extensiones) << name;
    // Both passes use the same directory, so it is emptied first; otherwise files from the first
    // pass could satisfy the checks of the second.
    fs::remove_all(local("lote"));
    fs::create_directories(local("lote"));
    Lote lote;
    Resultado r = c.descargaLote({{"docs/guia.txt", local("lote/guia.txt")},
                                  {"nada.txt", local("lote/nada.txt")},
                                  {"/leeme.txt", local("lote/leeme.txt")},
                                  {"docs", local("lote/docs")}},
                                 lote.fin(), lote.progreso());
    // The batch as a whole fails if some of its files do, even though two arrived. Here both the
    // missing file and the directory come back as kRechazado, where descarga tells them apart as
    // kNoExiste and kEsDirectorio.
    EXPECT_EQ(r.fallo, Fallo::kRechazado) << name << ": " << r.texto;
    EXPECT_THAT(lote.orden, ElementsAre(0u, 1u, 2u, 3u)) << name;
    EXPECT_THAT(lote.fallos,
                ElementsAre(Fallo::kNinguno, Fallo::kRechazado, Fallo::kNinguno, Fallo::kRechazado))
        << name;
    EXPECT_EQ(leeFichero(local("lote/guia.txt")), contenido) << name;
    EXPECT_EQ(leeFichero(local("lote/leeme.txt")), "Hola") << name;
    EXPECT_FALSE(existeFichero(local("lote/nada.txt"))) << name;
    // Each file's progress is its own: never the bytes of the file before.
    lote.maxBytes.resize(4, 0);
    EXPECT_THAT(lote.maxBytes, ElementsAre(static_cast<std::int64_t>(contenido.size()), 0, 4, 0))
        << name;
    EXPECT_TRUE(c.sondea()) << name;
    ASSERT_TRUE(c.descarga("leeme.txt", local("tras.txt"))) << name << ": " << c.estado().texto;
  }
}

// A tree's listings for one request: each directory's in the server's order, depth first,
// then the end, after which the conversation goes on; a refusal and a server that does not
// give them keep the conversation too.
TEST_F(BrondelClienteTest, TheListingsOfATreeComeOneDirectoryAtATime) {
  // Adds a level below docs/sub, so that going depth first has somewhere to go: the root, docs,
  // docs/sub and docs/sub/hondo make four listings.
  fs::create_directories(raiz() + "docs/sub/hondo");
  escribeFichero(raiz() + "docs/sub/hondo/h.txt", "h");
  Cliente c(kIp, srv.puerto(), "ana", "clave1");
  ASSERT_TRUE(c.estado()) << c.estado().texto;
  ASSERT_TRUE(c.extensiones().arbol);
  ASSERT_TRUE(c.pideArbol("/")) << c.estado().texto;
  std::vector<std::vector<std::pair<std::string, bool>>> vistos;
  std::vector<Entrada> e;
  int r;
  while ((r = c.siguienteArbol(&e)) == 1) vistos.push_back(pares(e));
  // The loop stops at any value other than 1, so this check is what tells the proper end of the
  // tree, -1, from a failure halfway.
  EXPECT_EQ(r, -1) << c.estado().texto;
  using Lista = std::vector<std::pair<std::string, bool>>;
  // The listings are matched to their directories by position alone. Within each one files come
  // before directories, so leeme.txt precedes docs, the reverse of what lista gives for the same
  // root.
  EXPECT_EQ(vistos, (std::vector<Lista>{{{"leeme.txt", false}, {"docs", true}},
                                        {{"guia.txt", false}, {"sub", true}},
                                        {{"hondo", true}},
                                        {{"h.txt", false}}}));
  EXPECT_TRUE(c.abierto());
  ASSERT_TRUE(c.descarga("leeme.txt", local("tras.txt"))) << c.estado().texto;

  struct Caso {
    const char* name;
    bool extensiones;
    std::string remoto;
    Fallo fallo;
  } casos[] = {
      {"a directory that is not there", true, "nada", Fallo::kRechazado},
      {"not granted", false, "docs", Fallo::kArgumento},
  };
  for (const Caso& k : casos) {
    // A client of its own for each case, because the extensions are settled when the connection is
    // made. A missing directory is kRechazado here, whereas lista reports kNoExiste for it.
    Cliente d(kIp, srv.puerto(), "ana", "clave1", conExtensiones(k.extensiones));
    ASSERT_TRUE(d.estado()) << k.name << ": " << d.estado().texto;
    EXPECT_EQ(d.pideArbol(k.remoto).fallo, k.fallo) << k.name << ": " << d.estado().texto;
    EXPECT_TRUE(d.abierto()) << k.name;
    EXPECT_TRUE(d.descarga("leeme.txt", local("tras.txt"))) << k.name << ": " << d.estado().texto;
  }
}

// The first call of a download's progress already has that download's counts.
TEST_F(BrondelClienteTest, ProgressNeverShowsTheCountsOfTheDownloadBefore) {
  // Each row wraps one way of downloading leeme.txt, so the same check on progress runs over all
  // three.
  struct Caso {
    const char* name;
    std::function<Resultado(Cliente&, const brondel::Progreso&)> descarga;
  } casos[] = {
      {"descarga",
       [&](Cliente& c, const brondel::Progreso& p) {
         return c.descarga("leeme.txt", local("p1.txt"), p);
       }},
      {"descargaEn",
       [&](Cliente& c, const brondel::Progreso& p) {
         return c.descargaEn(
             "leeme.txt", [](const char*, std::size_t) { return true; }, p);
       }},
      {"reanuda",
       [&](Cliente& c, const brondel::Progreso& p) {
         return c.reanuda("leeme.txt", local("p3.txt"), local("p3.txt.parcial"), p);
       }},
  };
  for (bool extensiones : {true, false}) {
    for (const Caso& k : casos) {
      Cliente c(kIp, srv.puerto(), "ana", "clave1", conExtensiones(extensiones));
      // The large file goes first on the same client. A count or total left over from it would be
      // up to 300000, far above the 4 bytes of the download that is then watched.
      ASSERT_TRUE(c.descarga("docs/guia.txt", local("antes.txt"))) << k.name;
      std::vector<std::int64_t> vistos;
      Resultado r = k.descarga(c, [&](std::int64_t b, std::int64_t t) {
        vistos.push_back(b);
        vistos.push_back(t);
        return true;
      });
      ASSERT_TRUE(r) << k.name << ": " << r.texto;
      // Counts and totals are checked together against 4, the size of "Hola". It is an upper bound
      // and not an equality because calls before the end may give less.
      for (std::int64_t v : vistos) EXPECT_LE(v, 4) << k.name << (extensiones ? " ext" : "");
    }
  }
}

TEST_F(BrondelClienteTest, TheCancelQuestionStopsADownloadOrABatch) {
  for (bool extensiones : {true, false}) {
    const std::string name = extensiones ? "extensions" : "plain";
    Cliente c(kIp, srv.puerto(), "ana", "clave1", conExtensiones(extensiones));
    ASSERT_TRUE(c.estado()) << name;
    escribeFichero(local("guardado.txt"), "antes");
    // The question answers yes every time, and it stays set for the next download, the resume and
    // the batch until it is replaced below.
    c.setCancela([] { return true; });
    Resultado r = c.descarga("docs/guia.txt", local("guardado.txt"));
    EXPECT_EQ(r.fallo, Fallo::kCancelada) << name << ": " << r.texto;
    r = c.reanuda("docs/guia.txt", local("guardado.txt"), local("guardado.txt.parcial"));
    // The cancelled download before this may have closed the connection, and then reanuda fails
    // for that reason instead. So the kind is checked only when the client is still open.
    if (c.abierto()) {
      EXPECT_EQ(r.fallo, Fallo::kCancelada) << name << ": " << r.texto;
    }
    EXPECT_EQ(leeFichero(local("guardado.txt")), "antes") << name;
    if (!c.abierto()) {
      // The question is still set here, so opening a connection must work even while it answers
      // yes.
      ASSERT_TRUE(c.abre(kIp, srv.puerto(), "ana", "clave1")) << name;
    }
    Lote lote;
    r = c.descargaLote({{"docs/guia.txt", local("guardado.txt")}, {"leeme.txt", local("l.txt")}},
                       lote.fin());
    EXPECT_EQ(r.fallo, Fallo::kCancelada) << name << ": " << r.texto;
    // Every file of a cancelled batch still gets its end call, so both are reported although
    // neither was delivered.
    EXPECT_THAT(lote.fallos, ElementsAre(Fallo::kCancelada, Fallo::kCancelada)) << name;
    EXPECT_EQ(leeFichero(local("guardado.txt")), "antes") << name;
    EXPECT_FALSE(existeFichero(local("l.txt"))) << name;
    // Without the question, the next download goes through.
    c.setCancela(brondel::Cancela());
    if (!c.sondea()) {
      ASSERT_TRUE(c.abre(kIp, srv.puerto(), "ana", "clave1")) << name;
    }
    EXPECT_TRUE(c.descarga("docs/guia.txt", local("guardado.txt"))) << name;
    EXPECT_EQ(leeFichero(local("guardado.txt")), contenido) << name;
  }
}

TEST(BrondelClienteConexionTest, WhyAConnectionFailed) {
  int puerto;
  {
    // Started only to obtain a port number. The server is destroyed at the end of this block,
    // which leaves a port where nothing listens for the refused case.
    ServidorGuion cerrado([](Csock_cl*) {});
    ASSERT_TRUE(cerrado.arranca());
    puerto = cerrado.puerto();
  }
  // The .invalid domain is reserved and never resolves, so the second case needs no real host
  // name.
  struct Caso {
    const char* name;
    std::string host;
    Conexion conexion;
    const char* texto;
  } casos[] = {
      {"nothing listens", kIp, Conexion::kRechazada, "connection refused"},
      {"no such host", "nohay.invalid", Conexion::kNombre, "host name not resolved"},
  };
  for (const Caso& k : casos) {
    // The constructor's failure is read from estado(), which carries both the general kind,
    // kConexion, and the finer cause in conexion.
    Cliente c(k.host, puerto, "ana", "clave1");
    EXPECT_EQ(c.estado().fallo, Fallo::kConexion) << k.name << ": " << c.estado().texto;
    EXPECT_EQ(c.estado().conexion, k.conexion) << k.name;
    EXPECT_THAT(c.estado().texto, HasSubstr(k.texto)) << k.name;
    EXPECT_THAT(c.estado().texto, HasSubstr(std::to_string(puerto))) << k.name;
    EXPECT_FALSE(c.abierto()) << k.name;
  }
}

TEST(BrondelClienteConexionTest, ServersThatDoNotAnswerOrAnswerOutOfStep) {
  struct Caso {
    const char* name;
    // Both scripts stay in their loop while the client is connected. The first never replies, so
    // the client's own wait must end the attempt. The second sends RESP_OK with one byte too many:
    // the code alone would be good, so the kind shows that the length counts as well.
    ServidorGuion::Guion guion;
    Fallo fallo;
  } casos[] = {
      {"no answer to the probe",
       [](Csock_cl* s) {
         while (esperaPaquete(s, 100) || s->conectado()) {
         }
       },
       Fallo::kTiempoAgotado},
      {"an answer of five bytes",
       [](Csock_cl* s) {
         if (esperaPaquete(s, 5000)) enviaPaquete(s, paqueteInt(RESP_OK, "x"));
         while (esperaPaquete(s, 100) || s->conectado()) {
         }
       },
       Fallo::kFueraDePaso},
  };
  for (const Caso& k : casos) {
    ServidorGuion srv(k.guion);
    ASSERT_TRUE(srv.arranca()) << k.name;
    brondel::Opciones o;
    // Half a second keeps the case without an answer short.
    o.esperaRespuestaMs = 500;
    Cliente c(kIp, srv.puerto(), "ana", "clave1", o);
    EXPECT_EQ(c.estado().fallo, k.fallo) << k.name << ": " << c.estado().texto;
    EXPECT_FALSE(c.abierto()) << k.name;
    EXPECT_EQ(c.descarga("x", "y").fallo, Fallo::kSinConexion) << k.name;
  }
}

// Streams broken in each way the program tells apart, from servers that answer the plain
// probe (so every download takes the plain stream), into each kind of destination.
TEST(BrondelClienteConexionTest, BrokenStreamsHaveTheirKinds) {
  LogCapture log;
  TempDir dir;
  using hostil::le;
  using hostil::marco;
  using hostil::respuesta;
  // Five characters, which is the size the S frames below announce with le(5, 8).
  const std::string cinco = "hola!";
  // The XXH3 64-bit hash of the content as eight bytes, the form the E frame carries at the end of
  // a good stream.
  const std::string digest = le(XXH3_64bits(cinco.data(), cinco.size()), 8);
  // A stream is an S frame with the size, D frames with data, and an E frame with the digest, or
  // an A frame if the server gives up. After a wrong digest or an A the client knows where the
  // stream ended, so the connection still serves. After silence or an answer of the wrong length
  // it no longer does, and the client closes it.
  struct Caso {
    const char* name;
    std::string respuesta;   // to the file request
    Fallo fallo;
    bool sigue;   // the connection still serves
  } casos[] = {
      {"a digest that does not match",
       respuesta(RESP_OK) + marco("S" + le(5, 8)) + marco("D" + cinco) + marco("E" + le(1234, 8)),
       Fallo::kTransferencia, true},
      {"abandoned by the server", respuesta(RESP_OK) + marco("S" + le(5, 8)) + marco("A"),
       Fallo::kTransferencia, true},
      {"no answer", "", Fallo::kTiempoAgotado, false},
      {"an answer of five bytes", marco(le(RESP_OK, 4) + "x"), Fallo::kFueraDePaso, false},
      {"a good one",
       respuesta(RESP_OK) + marco("S" + le(5, 8)) + marco("D" + cinco) + marco("E" + digest),
       Fallo::kNinguno, true},
  };
  // The three ways to download all ask for "f" and must give the same kind and the same state of
  // the connection for each stream.
  struct Destino {
    const char* name;
    std::function<Resultado(Cliente&)> descarga;
  } destinos[] = {
      {"a file", [&](Cliente& c) { return c.descarga("f", dir.file("f")); }},
      {"a sink",
       [&](Cliente& c) {
         return c.descargaEn("f", [](const char*, std::size_t) { return true; });
       }},
      {"a partial file",
       [&](Cliente& c) { return c.reanuda("f", dir.file("f"), dir.file("f.parcial")); }},
  };
  for (const Caso& k : casos) {
    hostil::Servidor srv([&](std::int32_t id, const std::string& p) {
      if (id == ID_GET_FILES) return hostil::listado({"f"}, {});
      // Only "f" gets the reply under test; any other name gets a sound stream.
      return p == "f" ? k.respuesta : hostil::flujo("otro");
    });
    ASSERT_TRUE(srv.arranca()) << k.name;
    for (const Destino& d : destinos) {
      brondel::Opciones o;
      o.esperaRespuestaMs = 1000;
      Cliente c(kIp, srv.puerto(), "ana", "clave1", o);
      ASSERT_TRUE(c.estado()) << k.name << ", " << d.name << ": " << c.estado().texto;
      Resultado r = d.descarga(c);
      EXPECT_EQ(r.fallo, k.fallo) << k.name << ", " << d.name << ": " << r.texto;
      // Compared for equality, so a connection dropped without need fails the test just as one
      // kept when it should not be.
      EXPECT_EQ(c.abierto(), k.sigue) << k.name << ", " << d.name;
      if (k.sigue) {
        EXPECT_TRUE(c.sondea()) << k.name << ", " << d.name;
      }
    }
  }
  // A connection that drops inside the stream.
  ServidorGuion corta([](Csock_cl* s) {
    while (esperaPaquete(s, 5000)) {
      // The request's number is read from the first four bytes, so a shorter packet is skipped
      // before leeLeI32 could read past it.
      if (s->len() < 4) continue;
      // Everything but the file request gets a plain RESP_OK, which is enough for the client to
      // connect and log in before the stream breaks.
      if (leeLeI32(s->buf()) != ID_PIDE_FILE) {
        enviaPaquete(s, paqueteInt(RESP_OK));
        continue;
      }
      // Announces 200000 bytes and sends a single frame of 51200 before closing, so 148800 are
      // missing and there is no E frame. It goes out with enviaCrudo because the pieces already
      // carry their framing.
      std::string r =
          respuesta(RESP_OK) + marco("S" + le(200000, 8)) + marco("D" + std::string(51200, 'x'));
      s->enviaCrudo(r.data(), static_cast<int>(r.size()));
      s->cierra();
      return;
    }
  });
  ASSERT_TRUE(corta.arranca());
  for (const Destino& d : destinos) {
    // A new client for each destination, since each download ends with the server closing the
    // connection.
    Cliente c(kIp, corta.puerto(), "ana", "clave1");
    ASSERT_TRUE(c.estado()) << d.name << ": " << c.estado().texto;
    Resultado r = d.descarga(c);
    EXPECT_EQ(r.fallo, Fallo::kCortada) << d.name << ": " << r.texto;
    EXPECT_FALSE(c.abierto()) << d.name;
  }
}

}   // namespace
