// The program brondel against a hostile server (tests/testutil/servidor_hostil.h) that plays
// back what each row of a table says: packages where none were due, endless or wide trees,
// names listed twice or as both a file and a directory, names full of control bytes. The
// program must take none of it for a right answer, stay within its bounds, say why in
// text a terminal shows as text, and leave only whole, right files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <xxhash.h>

#include "proceso.h"
#include "protocolo.h"
#include "servidor_hostil.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;

namespace {

const int kEsperaMaxMs = 120000;   // bound of every wait for the program; never a measure

struct Resultado {
  int codigo;
  std::string salida;
  std::string errores;
};

// Every file and directory below top, relative, with the files' bytes ("/" for a directory).
std::map<std::string, std::string> arbol(const std::string& top) {
  std::map<std::string, std::string> r;
  if (!fs::exists(fs::u8path(top))) return r;
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(top))) {
    std::string rel = fs::relative(e.path(), fs::u8path(top)).generic_u8string();
    r[rel] = e.is_directory() ? "/" : leeFichero(e.path().u8string());
  }
  return r;
}

bool tieneControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n' && c != '\r') || u == 0x7f;
  });
}

int cuenta(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<int>(std::count(v.begin(), v.end(), x));
}

// A listing of names d0 .. d(n-1).
std::vector<std::string> serie(const std::string& prefijo, int n) {
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) r.push_back(prefijo + std::to_string(i));
  return r;
}

struct Caso {
  const char* nombre;
  hostil::Servidor::Responde responde;
  std::vector<std::string> args;   // after "get" or "ls", the server and "-u u"
  int codigo;
  std::vector<std::string> mensajes;          // each on standard error
  std::map<std::string, std::string> arbol;   // what the destination "d" holds after
  // Requests the server must have seen exactly this many times ("get a": 1).
  std::map<std::string, int> pedidos;
  std::string salida = "-";    // standard output, when not "-"
  std::uint32_t concede = 0;   // extensions granted (0: a server that knows none)
};

class BrondelHostilTest : public ::testing::Test {
protected:
  Resultado corre(const std::string& orden, int puerto, const std::vector<std::string>& args) {
    std::vector<std::string> a = {orden, "-u", "u", "127.0.0.1:" + std::to_string(puerto)};
    a.insert(a.end(), args.begin(), args.end());
    ponEntorno("BRONDEL_KEY", "k");
    Resultado r;
    {
      ProcesoHijo p(BRONDEL_EXE, a, dir.path(), dir.file("out"), dir.file("err"));
      r.codigo = p.espera(kEsperaMaxMs);
    }
    ponEntorno("BRONDEL_KEY", nullptr);
    r.salida = leeFichero(dir.file("out"));
    r.errores = leeFichero(dir.file("err"));
    r.salida.erase(std::remove(r.salida.begin(), r.salida.end(), '\r'), r.salida.end());
    return r;
  }
  void prueba(const std::vector<Caso>& casos, const std::string& orden) {
    for (const Caso& c : casos) {
      fs::remove_all(fs::u8path(dir.file("d")));
      fs::create_directories(fs::u8path(dir.file("d")));
      hostil::Servidor srv(c.responde, c.concede);
      ASSERT_TRUE(srv.arranca()) << c.nombre;
      Resultado r = corre(orden, srv.puerto(), c.args);
      EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores.substr(0, 2000);
      for (const std::string& m : c.mensajes) EXPECT_THAT(r.errores, HasSubstr(m)) << c.nombre;
      EXPECT_FALSE(tieneControl(r.errores)) << c.nombre << ": " << r.errores.substr(0, 2000);
      if (c.salida != "-") {
        EXPECT_EQ(r.salida, c.salida) << c.nombre;
      }
      if (orden == "get") {
        EXPECT_EQ(arbol(dir.file("d")), c.arbol) << c.nombre;
      }
      std::vector<std::string> p = srv.pedidos();
      for (const auto& e : c.pedidos)
        EXPECT_EQ(cuenta(p, e.first), e.second) << c.nombre << ", " << e.first;
    }
  }

  TempDir dir;
};

// A server whose answers to file requests are the table's, by path; listings refused.
hostil::Servidor::Responde ficheros(std::map<std::string, std::string> m) {
  return [m](std::int32_t id, const std::string& path) {
    auto it = m.find(path);
    if (id != ID_PIDE_FILE || it == m.end()) return hostil::respuesta(RESP_NO);
    return it->second;
  };
}

TEST_F(BrondelHostilTest, APackageWhereNoneWasDueIsNeverTakenForAnAnswer) {
  using hostil::flujo;
  using hostil::marco;
  using hostil::respuesta;
  // One connection: what the server sent after the stream of f1 meets the request for f2.
  const std::vector<std::string> tres = {"-j", "1", "f1", "f2", "f3", "-o", "d"};
  const std::string fuera = "the server got out of step at the request for 'f2'";
  const std::vector<Caso> casos = {
      // clang-format off
      {"a refusal after a correct stream",
       ficheros({{"f1", flujo("UNO") + respuesta(RESP_NO)}, {"f2", flujo("DOS")}, {"f3", flujo("TRES")}}),
       tres, 4, {fuera}, {{"f1", "UNO"}, {"f3", "TRES"}}, {{"get f2", 0}, {"get f3", 1}}},
      {"a data record after the end record",
       ficheros({{"f1", flujo("UNO") + marco("DXX")}, {"f2", flujo("DOS")}, {"f3", flujo("TRES")}}),
       tres, 4, {fuera}, {{"f1", "UNO"}, {"f3", "TRES"}}, {}},
      {"a second stream after a correct one",
       ficheros({{"f1", flujo("UNO") + flujo("DOS")}, {"f2", flujo("DOS")}, {"f3", flujo("TRES")}}),
       tres, 4, {fuera}, {{"f1", "UNO"}, {"f3", "TRES"}}, {}},
      {"an ok of 8 bytes",
       ficheros({{"f1", marco("\x02\0\0\0XXXX"s) + marco("S" + hostil::le(3, 8))}}),
       {"f1", "-o", "d/f1"}, 4, {"out of step at the request for 'f1'"}, {}, {}},
      {"a value that is no answer",
       ficheros({{"f1", respuesta(7)}}), {"f1", "-o", "d/f1"}, 4,
       {"out of step at the request for 'f1'"}, {}, {}},
      // clang-format on
  };
  prueba(casos, "get");
}

// A stream whose end record carries the right digest and more bytes after it, or fewer:
// refused whatever the stream's size, the destination never made.
TEST_F(BrondelHostilTest, AnEndRecordOfTheWrongLengthIsRefused) {
  using hostil::le;
  using hostil::marco;
  auto flujo = [](const std::string& datos, const std::string& cola, std::size_t largo) {
    std::string e = "E" + le(XXH3_64bits(datos.data(), datos.size()), 8) + cola;
    return hostil::respuesta(RESP_OK) + marco("S" + le(datos.size(), 8)) + marco("D" + datos) +
           marco(e.substr(0, largo));
  };
  const std::string kib(1024, 'k'), grande(100 * 1024, 'g');
  const std::string no = "did not complete";
  const std::vector<Caso> casos = {
      // clang-format off
      {"1 KiB, junk after the digest", ficheros({{"f", flujo(kib, "XXXX", 13)}}),
       {"f", "-o", "d/f"}, 4, {no}, {}, {}},
      {"100 KiB, junk after the digest", ficheros({{"f", flujo(grande, "XXXX", 13)}}),
       {"f", "-o", "d/f"}, 4, {no}, {}, {}},
      {"100 KiB, a digest cut short", ficheros({{"f", flujo(grande, "", 5)}}),
       {"f", "-o", "d/f"}, 4, {no}, {}, {}},
      {"100 KiB, right", ficheros({{"f", flujo(grande, "", 9)}}), {"f", "-o", "d/f"}, 0, {},
       {{"f", grande}}, {}},
      // clang-format on
  };
  prueba(casos, "get");
}

TEST_F(BrondelHostilTest, ATreeIsWalkedWithinItsBoundsAndEachNameIsTakenOnce) {
  using hostil::flujo;
  using hostil::listado;
  using hostil::respuesta;
  // Every directory holds one file and one subdirectory, for ever.
  auto sinFin = [](std::int32_t id, const std::string&) {
    return id == ID_GET_FILES ? listado({"f"}, {"s"}) : flujo("x");
  };
  // Every directory holds 300 subdirectories.
  auto ancho = [](std::int32_t id, const std::string&) {
    return id == ID_GET_FILES ? listado({}, serie("d", 300)) : respuesta(RESP_NO);
  };
  // The shape: 20 000 subdirectories at every level, with the default bounds.
  auto inmenso = [](std::int32_t id, const std::string&) {
    return id == ID_GET_FILES ? listado({}, serie("", 20000)) : respuesta(RESP_NO);
  };
  auto dobles = [](std::int32_t id, const std::string& p) {
    if (id == ID_GET_FILES)
      return p == "" ? listado({"a", "a", "b"}, {"s"s, "s"s}) : listado({"c"s, "c"s}, {});
    return flujo(p);
  };
  auto choque = [](std::int32_t id, const std::string& p) {
    if (id == ID_GET_FILES) return p == "" ? listado({"x", "y"}, {"x"}) : listado({}, {});
    return flujo(p);
  };
  std::map<std::string, std::string> cinco = {{"f", "x"}};
  std::string nivel;
  for (int i = 0; i < 4; ++i) {
    nivel += "s";
    cinco[nivel] = "/";
    cinco[nivel + "/f"] = "x";
    nivel += "/";
  }
  // 1 000 000 entries are 50 listings: the top and 49 levels below it are made.
  std::map<std::string, std::string> cincuenta;
  nivel.clear();
  for (int i = 0; i < 49; ++i) {
    nivel += "0";
    cincuenta[nivel] = "/";
    nivel += "/";
  }
  const std::vector<Caso> casos = {
      // clang-format off
      {"an endless tree", sinFin, {"-r", "/", "-o", "d", "--max-depth", "4"}, 4,
       {"more than 4 levels below the top of the tree (--max-depth)"}, cinco, {}},
      {"a wide listing", ancho, {"-r", "/", "-o", "d", "--max-listing", "299"}, 4,
       {"the listing of '/' has 300 entries, more than 299 (--max-listing)"}, {}, {{"ls ", 1}}},
      {"many entries", ancho, {"-r", "/", "-o", "d", "--max-entries", "1000"}, 4,
       {"the tree has more than 1000 entries (--max-entries)"}, {{"d0", "/"}, {"d0/d0", "/"}},
       {{"ls ", 1}, {"ls d0", 1},
       {"ls d0/d0", 1}, {"ls d0/d0/d0", 1}, {"ls d0/d1", 0}}},
      {"20000 subdirectories at every level", inmenso, {"-r", "/", "-o", "d"}, 4,
       {"the tree has more than 1000000 entries (--max-entries)"}, cincuenta, {}},
      {"names listed twice", dobles, {"-r", "/", "-o", "d"}, 4,
       {"the listing of '/' names 'a' more than once; taken once",
        "the listing of '/' names 's' more than once; taken once",
        "the listing of 's' names 'c' more than once; taken once"},
       {{"a", "a"}, {"b", "b"}, {"s", "/"}, {"s/c", "s/c"}},
       {{"get a", 1}, {"ls s", 1}, {"get s/c", 1}}},
      {"a file and a directory of one name", choque, {"-r", "/", "-o", "d"}, 4,
       {"skipped 'x': the listing of '/' names it both as a file and as a directory"},
       {{"y", "y"}}, {{"get x", 0}, {"ls x", 0}}},
      // clang-format on
  };
  prueba(casos, "get");
}

// A server that grants the tree's listings in one answer and then breaks their rules: each
// directory the walk does not find in them where it belongs is listed on its own (the rest of
// the answer given up), so the tree fetched is the one its listings show, and no bound of the
// walk is passed.
TEST_F(BrondelHostilTest, ATreeAnsweredOutOfOrderIsListedDirectoryByDirectory) {
  using hostil::flujo;
  using hostil::listado;
  using hostil::marco;
  using hostil::respuesta;
  auto n = [](std::int32_t v) { return marco(hostil::le(static_cast<std::uint32_t>(v), 4)); };
  // A listing's record in a tree's answer: the listing without its RESP_OK.
  auto registro = [](const std::vector<std::string>& f, const std::vector<std::string>& d) {
    return listado(f, d).substr(8);
  };
  const std::string raiz = registro({"a"}, {"s", "t"}), s = registro({"b"}, {}),
                    t = registro({"c"}, {}), ok = respuesta(RESP_OK), fin = n(kArbolFin);
  // The tree as its listings one by one show it; files hold their own paths.
  auto servidor = [](std::string arbol, bool sListado = true) -> hostil::Servidor::Responde {
    return [=](std::int32_t id, const std::string& p) {
      if (id == ID_GET_ARBOL) return arbol;
      if (id == ID_PIDE_FILE) return flujo(p);
      if (p == "") return listado({"a"}, {"s", "t"});
      if (p == "s") return sListado ? listado({"b"}, {}) : respuesta(RESP_NO);
      if (p == "t") return listado({"c"}, {});
      return respuesta(RESP_NO);
    };
  };
  std::string hondo = ok;   // 70 levels of "x"
  for (int i = 0; i < 70; ++i) hondo += registro({}, {"x"});
  const std::map<std::string, std::string> todo = {
      {"a", "a"}, {"s", "/"}, {"s/b", "s/b"}, {"t", "/"}, {"t/c", "t/c"}};
  const std::vector<std::string> args = {"-r", "/", "-o", "d"};
  const std::vector<Caso> casos = {
      // clang-format off
      {"in order", servidor(ok + raiz + s + t + fin), args, 0, {}, todo,
       {{"tree ", 1}, {"ls ", 0}, {"ls s", 0}, {"ls t", 0}}, "-", kExtArbol},
      {"subdirectories not in byte order", servidor(ok + registro({"a"}, {"t", "s"}) + t + s + fin),
       args, 0, {}, todo, {{"tree ", 1}, {"ls s", 1}, {"ls t", 1}}, "-", kExtArbol},
      {"one record more than the tree", servidor(ok + raiz + s + t + s + fin), args, 0, {}, todo,
       {{"tree ", 1}, {"ls s", 0}, {"ls t", 0}}, "-", kExtArbol},
      {"the end after the top", servidor(ok + raiz + fin), args, 0, {}, todo,
       {{"tree ", 1}, {"ls ", 0}, {"ls s", 1}, {"ls t", 1}}, "-", kExtArbol},
      {"a malformed record", servidor(ok + raiz + n(3) + marco("b") + t + fin), args, 0, {}, todo,
       {{"tree ", 1}, {"ls s", 1}, {"ls t", 1}}, "-", kExtArbol},
      {"s not listed", servidor(ok + raiz + n(kArbolNoListado) + t + fin, false), args, 4,
       {"the server refused to list 's'"}, {{"a", "a"}, {"t", "/"}, {"t/c", "t/c"}},
       {{"ls s", 0}, {"ls t", 0}}, "-", kExtArbol},
      {"deeper than the walk goes", servidor(hondo + fin), {"-r", "/", "-o", "d", "--max-depth", "4"},
       4, {"more than 4 levels below the top of the tree (--max-depth)"},
       {{"x", "/"}, {"x/x", "/"}, {"x/x/x", "/"}, {"x/x/x/x", "/"}}, {{"tree ", 1}}, "-", kExtArbol},
      // clang-format on
  };
  prueba(casos, "get");
}

TEST_F(BrondelHostilTest, NamesFromTheServerReachTheTerminalAsText) {
  using hostil::listado;
  using hostil::respuesta;
  const std::string borra = "a\x1b[2Jb", titulo = "t\x1b]0;hola\x07", malo = "m\xff\xc0\x80",
                    c1 = "c\xc2\x9b"
                         "2J",
                    bien = "\xc3\xb1o\xe2\x82\xac";
  auto nombres = [=](std::int32_t id, const std::string& p) {
    if (id != ID_GET_FILES) return respuesta(RESP_NO);
    return p == "x" || p == "" ? listado({borra, titulo, malo, c1, bien}, {"d\x7f"})
                               : listado({}, {});
  };
  const std::vector<Caso> casos = {
      // clang-format off
      {"ls", nombres, {}, 0, {}, {}, {},
       "a\\x1b[2Jb\n"s + "c\\xc2\\x9b2J\n" + "d\\x7f/\n" + "m\\xff\\xc0\\x80\n" +
           "t\\x1b]0;hola\\x07\n" + bien + "\n"},
      // Refused by the server, or on Windows already by the local file system: named
      // escaped either way.
      {"get -r", nombres, {"-r", "x", "-o", "d"}, 4,
       {"/a\\x1b[2Jb'", "/t\\x1b]0;hola\\x07'", "/m\\xff\\xc0\\x80'", "/" + bien + "'",
        "/c\\xc2\\x9b2J'"}, {{"d\x7f", "/"}}, {}},
      // clang-format on
  };
  prueba({casos[0]}, "ls");
  prueba({casos[1]}, "get");

  // --json keeps the names exact, escaped as JSON.
  hostil::Servidor srv(nombres);
  ASSERT_TRUE(srv.arranca());
  Resultado r = corre("ls", srv.puerto(), {"--json"});
  EXPECT_EQ(r.codigo, 0);
  EXPECT_THAT(r.salida, HasSubstr("{\"name\":\"a\\u001b[2Jb\",\"type\":\"file\"}"));
  EXPECT_THAT(r.salida, HasSubstr("{\"name\":\"d\x7f\",\"type\":\"directory\"}"));
  EXPECT_EQ(r.salida.find('\x1b'), std::string::npos);

  // The progress line on a terminal.
  ponEntorno("BRONDEL_KEY", "k");
  int codigo = -1;
  std::string terminal;
  bool hay = ejecutaEnTerminal(
      BRONDEL_EXE,
      {"get", "-u", "u", "127.0.0.1:" + std::to_string(srv.puerto()), "-r", "x", "-o", "t"},
      dir.path(), "", "", kEsperaMaxMs, &codigo, &terminal);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 4);
  EXPECT_THAT(terminal, HasSubstr("x/a\\x1b[2Jb"));
  EXPECT_FALSE(tieneControl(terminal)) << ::testing::PrintToString(terminal);
}

}   // namespace

namespace {

// A listing of 8 Mi names in one 16 MiB block, with the bounds set out of the way: the
// program runs out of memory under a 256 MiB address space, says so and ends with the code
// of a local failure, never with a crash.
TEST_F(BrondelHostilTest, RunningOutOfMemoryIsAnErrorNotACrash) {
  std::string bloque;
  for (int i = 0; i < 8 * 1024 * 1024; ++i) {
    bloque += static_cast<char>('a' + i % 26);
    bloque += '\0';
  }
  const std::string respuesta =
      hostil::respuesta(RESP_OK) + hostil::marco(hostil::le(8 * 1024 * 1024, 4)) +
      hostil::marco(bloque) + hostil::marco(hostil::le(0, 4)) + hostil::marco("");
  hostil::Servidor srv([&](std::int32_t id, const std::string&) {
    return id == ID_GET_FILES ? respuesta : hostil::respuesta(RESP_NO);
  });
  ASSERT_TRUE(srv.arranca());
  const std::vector<std::string> fuera = {"--max-listing", "100000000", "--max-entries",
                                          "100000000"};
  std::vector<std::string> args = {"get", "-u", "u",  "127.0.0.1:" + std::to_string(srv.puerto()),
                                   "-r",  "/",  "-o", "d"};
  args.insert(args.end(), fuera.begin(), fuera.end());
  ponEntorno("BRONDEL_KEY", "k");
  int codigo = ejecutaConMemoria(BRONDEL_EXE, args, dir.path(), dir.file("out"), dir.file("err"),
                                 256, kEsperaMaxMs);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (codigo == -2) GTEST_SKIP() << "no address-space limit here";
  EXPECT_EQ(codigo, 5) << leeFichero(dir.file("err"));
  EXPECT_THAT(leeFichero(dir.file("err")), HasSubstr("brondel: out of memory"));
}

// A login the server could not check now is tried again over a new connection, with the
// pause and the budget of a lost connection, and the run goes on once one is let in; when
// the tries run out, the program says to try again later and exits as with no connection.
// A wrong key, and the answer from a server that did not grant it, are not tried again.
TEST_F(BrondelHostilTest, ALoginTheServerCannotCheckNowIsTriedAgain) {
  struct CasoLogin {
    const char* nombre;
    std::uint32_t concede;              // the file goes as a plain request: no batch, no resume
    std::vector<std::int32_t> logins;   // the answer to each login; the last one to those after
    bool corta;   // the first request for the file loses its connection, unanswered
    std::vector<std::string> args;   // before the file "f"
    int codigo;
    std::vector<std::string> mensajes;
    bool reintenta;   // "trying again" is on standard error
    int vistos;       // logins the server saw
  };
  const std::string que = "the server could not check the login of 'u' now";
  const std::int32_t kOk = RESP_OK, kNo = RESP_NO, kMas = RESP_REINTENTA;
  const std::vector<CasoLogin> casos = {
      // clang-format off
      {"once, then let in", kExtReintenta, {kMas, kOk}, false, {}, 0,
       {que + "; trying again (try 2 of 3)"}, true, 2},
      {"every try", kExtReintenta, {kMas}, false, {"--retries", "1"}, 2,
       {que + "; trying again (try 2 of 2)", que + "; try again later"}, true, 2},
      {"--retries 0", kExtReintenta, {kMas}, false, {"--retries", "0"}, 2,
       {que + "; try again later"}, false, 1},
      {"after a lost connection", kExtReintenta, {kOk, kMas, kOk}, true, {}, 0,
       {que}, true, 3},
      {"a wrong key", kExtReintenta, {kNo}, false, {}, 3,
       {"login refused for user 'u'"}, false, 1},
      {"not granted", kExtTodas & ~kExtReintenta, {kMas}, false, {}, 3,
       {"the server's answer to the login of 'u' was not an answer"}, false, 1},
      // clang-format on
  };
  for (const CasoLogin& c : casos) {
    std::atomic<int> logins{0}, pedidos{0};
    ServidorGuion sv([&](Csock_cl* s) {
      while (esperaPaquete(s, 15000)) {
        if (s->len() < kLenId) continue;
        const std::int32_t id = leeLeI32(s->buf());
        std::string r;
        bool fin = false;
        if (id == ID_OK && s->len() == kLenProbeExtendido) {
          const std::uint32_t pide = leeLe32(s->buf() + kLenId + kLenMarca);
          r = hostil::marco(hostil::le(RESP_OK, 4) + "BRX1" + hostil::le(pide & c.concede, 4));
        } else if (id == ID_OK) {
          r = hostil::respuesta(RESP_OK);
        } else if (id == ID_PRESENTA) {
          const std::size_t n = static_cast<std::size_t>(logins++);
          const std::int32_t v = c.logins[std::min(n, c.logins.size() - 1)];
          fin = v != RESP_OK;   // the server ends a refused login's connection
          r = hostil::respuesta(v);
        } else if (id == ID_PIDE_FILE && !(c.corta && pedidos++ == 0)) {
          r = hostil::flujo("datos");
        } else {
          return;
        }
        if (s->enviaCrudo(r.data(), static_cast<int>(r.size())) != 1 || fin) return;
      }
    });
    ASSERT_TRUE(sv.arranca()) << c.nombre;
    fs::remove(fs::u8path(dir.file("f")));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-j", "1", "f"});
    Resultado r = corre("get", sv.puerto(), args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
    for (const std::string& m : c.mensajes) EXPECT_THAT(r.errores, HasSubstr(m)) << c.nombre;
    EXPECT_EQ(r.errores.find("trying again") != std::string::npos, c.reintenta)
        << c.nombre << ": " << r.errores;
    EXPECT_EQ(logins.load(), c.vistos) << c.nombre;
    if (c.codigo == 0) {
      EXPECT_EQ(leeFichero(dir.file("f")), "datos") << c.nombre;
    } else {
      EXPECT_FALSE(existeFichero(dir.file("f"))) << c.nombre;
    }
  }
}

}   // namespace
