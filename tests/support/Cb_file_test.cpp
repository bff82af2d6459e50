#include "Cb_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "C_error.h"
#include "mardek_port.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace {

const std::uint64_t kGiB = 1024ULL * 1024 * 1024;

class CbFileTest : public ::testing::Test {
protected:
  TempDir dir;
};

TEST_F(CbFileTest, EmptyFileReadsAsEnd) {
  escribeFichero(dir.file("vacio"), "");
  Cb_file f;
  ASSERT_TRUE(f.abre(dir.file("vacio").c_str(), 1, 0, 1));
  EXPECT_EQ(f.getNB_it(), 0);
  char b[16];
  EXPECT_EQ(f.lee(b, sizeof b), 1);
  EXPECT_EQ(f.count, 0u);
  EXPECT_EQ(f.getNext_it(b, sizeof b), 0);
  EXPECT_EQ(f.abierto(), 1);   // the end is no failure
}

TEST_F(CbFileTest, WritesThenReadsBackWithShortLastBlock) {
  const std::string datos = bytesAzar(10000, 7);
  Cb_file w;
  ASSERT_TRUE(w.abre(dir.file("f.bin").c_str(), 2, 1, 0));
  ASSERT_TRUE(w.set_it(const_cast<char*>(datos.data()), 6000));
  EXPECT_EQ(w.count, 6000u);
  ASSERT_EQ(w.escribe(const_cast<char*>(datos.data()) + 6000, 4000), 1);
  EXPECT_EQ(w.count, 4000u);
  w.cierra();
  EXPECT_EQ(w.abierto(), 0);
  w.cierra();   // twice: nothing
  EXPECT_EQ(w.abierto(), 0);

  Cb_file r;
  ASSERT_TRUE(r.abre(dir.file("f.bin").c_str(), 1, 0, 1));
  EXPECT_EQ(r.size(), 10000);
  std::string leido(12000, '\0');
  EXPECT_EQ(r.getNext_it(&leido[0], 8192), 8192);
  // Only 1808 bytes are left: the count delivered comes back, never the count asked for.
  EXPECT_EQ(r.getNext_it(&leido[8192], 3000), 1808);
  EXPECT_EQ(r.count, 1808u);
  EXPECT_EQ(r.getNext_it(&leido[0], 100), 0);
  EXPECT_EQ(leido.substr(0, 10000), datos);
}

TEST_F(CbFileTest, OpeningForWritingTruncatesAnOldLongerFile) {
  escribeFichero(dir.file("viejo"), std::string(5000, 'v'));
  Cb_file f;
  ASSERT_TRUE(f.abre(dir.file("viejo").c_str(), 2, 1, 0));
  ASSERT_TRUE(f.set_it(const_cast<char*>("nuevo"), 5));
  f.cierra();
  EXPECT_EQ(leeFichero(dir.file("viejo")), "nuevo");
}

TEST_F(CbFileTest, ReopeningSwitchesToTheNewFile) {
  escribeFichero(dir.file("a"), "aaaa");
  escribeFichero(dir.file("b"), "bb");
  Cb_file f;
  ASSERT_TRUE(f.abre(dir.file("a").c_str(), 1, 0, 1));
  ASSERT_TRUE(f.abre(dir.file("b").c_str(), 1, 0, 1));
  char buf[8];
  EXPECT_EQ(f.getNext_it(buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "bb");
}

TEST_F(CbFileTest, BothSeparatorsWork) {
  std::filesystem::create_directories(dir.file("d1/d2"));
  escribeFichero(dir.file("d1/d2/f.txt"), "hola");
  for (const char* rel : {"/d1/d2/f.txt", "\\d1\\d2\\f.txt", "/d1\\d2/f.txt"}) {
    Cb_file f;
    std::string ruta = dir.path() + rel;
    EXPECT_TRUE(f.abre(ruta.c_str(), 1, 0, 1)) << rel;
    EXPECT_EQ(f.size(), 4) << rel;
  }
}

TEST_F(CbFileTest, ReadingOpensRegularFilesOnly) {
  std::filesystem::create_directory(dir.file("sub"));
  escribeFichero(dir.file("normal"), "x");
  bool hayFifo = creaFifo(dir.file("fifo"));
  std::error_code ec;
  std::filesystem::create_symlink(dir.file("sub"), dir.file("enlace-dir"), ec);
  bool hayEnlaces = !ec;
  if (hayFifo && hayEnlaces)
    std::filesystem::create_symlink(dir.file("fifo"), dir.file("enlace-fifo"), ec);
  if (hayEnlaces)
    std::filesystem::create_symlink(dir.file("normal"), dir.file("enlace-normal"), ec);

  struct Caso {
    std::string nombre;
    bool abre;
    bool disponible;
  };
  const std::vector<Caso> casos = {
      // clang-format off
      {"normal", true, true},
      {"falta", false, true},
      {"sub", false, true},
      {"fifo", false, hayFifo},   // opening must not block waiting for a writer
      {"enlace-dir", false, hayEnlaces},
      {"enlace-fifo", false, hayFifo && hayEnlaces},
      {"enlace-normal", true, hayEnlaces},
      // clang-format on
  };
  int saltados = 0;
  for (const Caso& c : casos) {
    if (!c.disponible) {
      ++saltados;
      continue;
    }
    C_error err;
    Cb_file f;
    f.error = &err;
    EXPECT_EQ(f.abre(dir.file(c.nombre).c_str(), 1, 0, 1) != 0, c.abre) << c.nombre;
    EXPECT_EQ(f.abierto(), c.abre ? 1 : 0) << c.nombre;
    EXPECT_EQ(err.veces(), c.abre ? 0 : 1) << c.nombre;
  }
  if (saltados) std::printf("Sin FIFOs o enlaces aqui: %d casos saltados\n", saltados);
}

// Names that are devices or pipes somewhere (Windows reserves NUL, CON, COM1 in every
// directory, with any extension; the device namespace \\.\; POSIX /dev) fail for reading
// like a missing file, on every platform, and without waiting for the device.
TEST_F(CbFileTest, ReadingRefusesDevicesAndPipesByName) {
  std::filesystem::create_directory(dir.file("sub"));
  const std::string casos[] = {
      "NUL",
      "nul",
      "CON",
      "CONIN$",
      "COM1",
      "aux.txt",
      dir.file("con.txt"),
      dir.file("sub/nul"),
      dir.file("sub\\Com1.log"),
      "\\\\.\\NUL",
      "//./nul",
      "\\\\.\\pipe\\brondel-ninguno",
      "/dev/null",
      "/dev/zero",
  };
  for (const std::string& c : casos) {
    C_error err;
    Cb_file f;
    f.error = &err;
    EXPECT_EQ(f.abre(c.c_str(), 1, 0, 1), 0) << c;
    EXPECT_EQ(f.abierto(), 0) << c;
    EXPECT_EQ(err.veces(), 1) << c;
  }
}

// Every failed operation closes the file and reports failure, whether or not an error sink
// is attached; on a file that is already closed it fails again through the same path.
TEST_F(CbFileTest, FailuresCloseTheFile) {
  escribeFichero(dir.file("f"), std::string(100, 'z'));
  char buf[16];
  struct Caso {
    const char* nombre;
    std::function<bool(Cb_file&)> op;   // true = reported success
  };
  const std::vector<Caso> casos = {
      // clang-format off
      {"irAini(-1)", [](Cb_file& f) { return f.irAini(-1) != 0; }},
      {"irA(-200)", [](Cb_file& f) { return f.irA(-200) != 0; }},
      {"setPosition_it(-1)", [](Cb_file& f) { return f.setPosition_it(-1); }},
      {"lee(-1)", [&](Cb_file& f) { return f.lee(buf, -1) != 0; }},
      {"getNext_it(4 GiB)",
       [&](Cb_file& f) { return f.getNext_it(buf, static_cast<std::int64_t>(4 * kGiB)) >= 0; }},
      {"escribe on a read-only file", [&](Cb_file& f) { return f.escribe(buf, 4) != 0; }},
      {"set_it on a read-only file", [&](Cb_file& f) { return f.set_it(buf, 4); }},
      // clang-format on
  };
  for (bool conSumidero : {false, true}) {
    for (const Caso& c : casos) {
      C_error err;
      Cb_file f;
      if (conSumidero) f.error = &err;
      ASSERT_TRUE(f.abre(dir.file("f").c_str(), 1, 0, 1)) << c.nombre;
      EXPECT_FALSE(c.op(f)) << c.nombre << " sink " << conSumidero;
      EXPECT_EQ(f.abierto(), 0) << c.nombre << " sink " << conSumidero;
      EXPECT_FALSE(c.op(f)) << c.nombre << " again, sink " << conSumidero;
      EXPECT_EQ(f.lee(buf, 1), 0) << c.nombre;
      EXPECT_EQ(f.size(), -1) << c.nombre;
      if (conSumidero) {
        EXPECT_EQ(err.veces(), 3) << c.nombre;
        EXPECT_STREQ(err.origen(), "Cb_file") << c.nombre;
      }
    }
  }
}

TEST_F(CbFileTest, MovesWithin32Bits) {
  escribeFichero(dir.file("f"), "0123456789");
  Cb_file f;
  ASSERT_TRUE(f.abre(dir.file("f").c_str(), 1, 0, 1));
  ASSERT_EQ(f.irAfin(), 1);
  EXPECT_EQ(f.count, 10u);
  ASSERT_EQ(f.irAini(3), 1);
  EXPECT_EQ(f.count, 3u);
  ASSERT_EQ(f.irA(4), 1);
  EXPECT_EQ(f.count, 7u);
  ASSERT_EQ(f.irA(-2), 1);
  EXPECT_EQ(f.count, 5u);
  char c;
  ASSERT_EQ(f.lee(&c, 1), 1);
  EXPECT_EQ(c, '5');
  ASSERT_TRUE(f.setPosition_it(9));
  EXPECT_EQ(f.getNext_it(&c, 1), 1);
  EXPECT_EQ(c, '9');
}

// A sparse file a little over 5 GiB, made through the 64-bit move itself.
TEST_F(CbFileTest, SixtyFourBitMovesInAFiveGiBFile) {
  const std::uint64_t cinco = 5 * kGiB;
  const std::string ruta = dir.file("grande");
  {
    Cb_file w;
    ASSERT_TRUE(w.abre(ruta.c_str(), 2, 1, 0));
    ASSERT_EQ(w.irAini(cinco), 1);
    EXPECT_EQ(w.position[0], 0x40000000u);
    EXPECT_EQ(w.position[1], 1u);
    EXPECT_EQ(w.count, 0x40000000u);
    if (!w.escribe(const_cast<char*>("marca"), 5)) {
      GTEST_SKIP() << "el sistema de ficheros no admite un fichero de 5 GiB";
    }
  }
  Cb_file f;
  ASSERT_TRUE(f.abre(ruta.c_str(), 1, 0, 1));
  EXPECT_EQ(f.getNB_it(), static_cast<std::int64_t>(cinco) + 5);
  char buf[8] = {};

  ASSERT_TRUE(f.setPosition_it(static_cast<std::int64_t>(cinco) + 1));
  EXPECT_EQ(f.count, 0x40000001u);
  EXPECT_EQ(f.getNext_it(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "arca");

  ASSERT_EQ(f.irAini(cinco), 1);
  EXPECT_EQ(f.count, 0x40000000u);
  EXPECT_EQ(f.getNext_it(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "marca");

  // Relative 32-bit moves stop at 4 GiB - 1.
  ASSERT_EQ(f.irAini(static_cast<std::uint64_t>(0xFFFFFFF0u)), 1);
  EXPECT_EQ(f.irA(15), 1);
  EXPECT_EQ(f.count, 0xFFFFFFFFu);
  EXPECT_EQ(f.irA(1), 0);
  EXPECT_EQ(f.abierto(), 0);

  ASSERT_TRUE(f.abre(ruta.c_str(), 1, 0, 1));
  EXPECT_EQ(f.irAfin(), 0);
  EXPECT_EQ(f.count, 0xFFFFFFFFu);
  EXPECT_EQ(f.abierto(), 0);
}

}   // namespace

namespace {

bool esNombreTemporal(const std::string& nombre, const std::string& de) {
  const std::string sufijo = ".parcial";
  if (nombre.size() != de.size() + 1 + 8 + sufijo.size()) return false;
  if (nombre.compare(0, de.size() + 1, de + ".") != 0) return false;
  for (std::size_t i = de.size() + 1; i < de.size() + 9; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(nombre[i]))) return false;
  return nombre.compare(de.size() + 9, std::string::npos, sufijo) == 0;
}

std::vector<std::string> nombresEn(const std::string& dir) {
  std::vector<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir)))
    r.push_back(e.path().filename().u8string());
  std::sort(r.begin(), r.end());
  return r;
}

}   // namespace

TEST_F(CbFileTest, TemporaryFileLiesBesideItsDestinationAndReplacesItInOneStep) {
  const std::string destino = dir.file("dest.txt");
  escribeFichero(destino, "viejo");
  Cb_file a, b;
  std::string ta, tb;
  ASSERT_TRUE(a.abreTemporal(destino.c_str(), &ta));
  ASSERT_TRUE(b.abreTemporal(destino.c_str(), &tb));
  EXPECT_NE(ta, tb);
  std::string nuevo = "nuevo";
  ASSERT_TRUE(a.set_it(&nuevo[0], 5));
  const std::vector<std::string> nombres = nombresEn(dir.path());
  ASSERT_EQ(nombres.size(), 3u);
  EXPECT_EQ(nombres[0], "dest.txt");
  EXPECT_TRUE(esNombreTemporal(nombres[1], "dest.txt")) << nombres[1];
  EXPECT_TRUE(esNombreTemporal(nombres[2], "dest.txt")) << nombres[2];
  EXPECT_EQ(leeFichero(destino), "viejo");

  EXPECT_TRUE(a.sustituye(ta, destino.c_str()));
  EXPECT_EQ(a.abierto(), 0);
  EXPECT_EQ(leeFichero(destino), "nuevo");
  b.cierra();
  EXPECT_TRUE(Cb_file::borra(tb.c_str()));
  EXPECT_EQ(nombresEn(dir.path()), std::vector<std::string>{"dest.txt"});

  // A directory that is missing takes no temporary file; one that is there cannot be replaced.
  std::string t;
  EXPECT_FALSE(a.abreTemporal(dir.file("falta/dest.txt").c_str(), &t));
  EXPECT_TRUE(t.empty());
  std::filesystem::create_directory(std::filesystem::u8path(dir.file("sub")));
  ASSERT_TRUE(a.abreTemporal(dir.file("sub/x").c_str(), &t));
  EXPECT_FALSE(a.sustituye(t, dir.file("sub").c_str()));
  EXPECT_TRUE(Cb_file::borra(t.c_str()));
}

// Two downloads of one process whose final name is the other's work file: the one to be put
// in place fails, and the other's bytes stay its own. A work file moved or removed is an
// ordinary file again.
TEST_F(CbFileTest, AWorkFileIsNeverReplacedByAnotherFile) {
  const std::string a = dir.file("a");
  Cb_file fa, fb;
  std::string ta, tb;
  ASSERT_TRUE(fa.abreTemporal(a.c_str(), &ta));
  std::string bytesA = "bytes of a";
  ASSERT_TRUE(fa.set_it(&bytesA[0], static_cast<std::int64_t>(bytesA.size())));
  ASSERT_TRUE(fb.abreTemporal(ta.c_str(), &tb));   // b's destination is a's work file
  std::string bytesB = "b";
  ASSERT_TRUE(fb.set_it(&bytesB[0], 1));
  EXPECT_FALSE(fb.sustituye(tb, ta.c_str()));
  bool habia = false;
  EXPECT_FALSE(fb.colocaNuevo(tb, ta.c_str(), &habia));
  EXPECT_TRUE(habia);
  EXPECT_TRUE(fa.sustituye(ta, a.c_str()));
  EXPECT_EQ(leeFichero(a), bytesA);
  // Now a is an ordinary file, and b may replace it.
  ASSERT_TRUE(fb.abreTemporal(a.c_str(), &ta));
  EXPECT_TRUE(fb.sustituye(ta, a.c_str()));
  EXPECT_EQ(leeFichero(a), "");
  EXPECT_TRUE(Cb_file::borra(tb.c_str()));
  EXPECT_EQ(nombresEn(dir.path()), std::vector<std::string>{"a"});

  // A work file moved away behind this process's back is an ordinary file where it went
  // (its number may be another file's some day), and may be replaced there.
  Cb_file fc;
  std::string tc;
  ASSERT_TRUE(fc.abreTemporal(dir.file("c").c_str(), &tc));
  fc.cierra();
  std::filesystem::rename(std::filesystem::u8path(tc), std::filesystem::u8path(dir.file("c")));
  ASSERT_TRUE(fb.abreTemporal(dir.file("c").c_str(), &tb));
  EXPECT_TRUE(fb.sustituye(tb, dir.file("c").c_str()));
}

// Put in place only where nothing is: a file, a directory or a link (also one that leads
// nowhere) is kept, and the temporary file stays for the caller.
TEST_F(CbFileTest, PlacingANewFileKeepsWhatIsThere) {
  escribeFichero(dir.file("f"), "viejo");
  std::filesystem::create_directory(std::filesystem::u8path(dir.file("d")));
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::u8path(dir.file("nada")),
                                  std::filesystem::u8path(dir.file("roto")), ec);
  const bool enlaces = !ec;
  struct Caso {
    std::string nombre;
    bool hay;
  };
  std::vector<Caso> casos = {{"f", true}, {"d", true}, {"nuevo", false}};
  if (enlaces) casos.push_back({"roto", true});
  for (const Caso& c : casos) {
    const std::string destino = dir.file(c.nombre);
    EXPECT_EQ(Cb_file::ocupado(destino.c_str()), c.hay) << c.nombre;
    Cb_file f;
    std::string t;
    ASSERT_TRUE(f.abreTemporal(dir.file("x").c_str(), &t)) << c.nombre;
    std::string nuevo = "nuevo";
    ASSERT_TRUE(f.set_it(&nuevo[0], 5));
    bool habia = false;
    EXPECT_EQ(f.colocaNuevo(t, destino.c_str(), &habia), c.hay ? 0 : 1) << c.nombre;
    EXPECT_EQ(habia, c.hay) << c.nombre;
    EXPECT_EQ(existeFichero(t), c.hay) << c.nombre;
    Cb_file::borra(t.c_str());
  }
  EXPECT_EQ(leeFichero(dir.file("f")), "viejo");
  EXPECT_EQ(leeFichero(dir.file("nuevo")), "nuevo");
  if (enlaces) {
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::u8path(dir.file("roto"))));
  }
}

TEST_F(CbFileTest, TemporaryNamesOfLongNamesStayWithinOneComponent) {
  std::string enie;
  for (int i = 0; i < 125; ++i) enie += "\xc3\xb1";   // 250 bytes, two per character
  const std::string largos[] = {std::string(250, 'n'), enie};
  for (const std::string& nombre : largos) {
    const std::string destino = dir.file(nombre);
    Cb_file f;
    std::string t;
    ASSERT_TRUE(f.abreTemporal(destino.c_str(), &t)) << nombre.size();
    std::string componente = t.substr(dir.path().size() + 1);
    EXPECT_LE(componente.size(), 255u);
    EXPECT_EQ(componente.compare(componente.size() - 8, 8, ".parcial"), 0) << componente;
    EXPECT_EQ(nombre.compare(0, componente.size() - 17, componente, 0, componente.size() - 17), 0);
    EXPECT_TRUE(f.sustituye(t, destino.c_str()));
    EXPECT_TRUE(existeFichero(destino));
  }
}

TEST_F(CbFileTest, OnlyFilesThatCouldBeWrittenAreReplaceable) {
  escribeFichero(dir.file("f"), "x");
  escribeFichero(dir.file("solo-lectura"), "x");
  std::filesystem::permissions(std::filesystem::u8path(dir.file("solo-lectura")),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  // On POSIX whoever may write a read-only file anyway (root) may replace it too; Windows
  // refuses to replace a file marked read-only whoever asks.
  Cb_file w;
  const bool escribible =
      !kNombresWindows && w.abre(dir.file("solo-lectura").c_str(), 2, 1, 0) != 0;
  w.cierra();
  struct Caso {
    std::string ruta;
    int esperado;
  };
  const Caso casos[] = {
      // clang-format off
      {dir.file("falta"), 1},
      {dir.file("f"), 1},
      {dir.file("solo-lectura"), escribible ? 1 : 0},
      {dir.path(), 0},
      {kNombresWindows ? "NUL" : "/dev/null", 0},
      {"", 0},
      // clang-format on
  };
  for (const Caso& c : casos) EXPECT_EQ(Cb_file::sustituible(c.ruta.c_str()), c.esperado) << c.ruta;
  std::filesystem::permissions(std::filesystem::u8path(dir.file("solo-lectura")),
                               std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

TEST_F(CbFileTest, ALinkedDestinationIsReplacedWhereItPoints) {
  if (kNombresWindows) GTEST_SKIP() << "links are followed on POSIX; Windows replaces the link";
  std::filesystem::create_directory(std::filesystem::u8path(dir.file("real")));
  escribeFichero(dir.file("real/f"), "viejo");
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::u8path(dir.file("real/f")),
                                  std::filesystem::u8path(dir.file("enlace")), ec);
  if (ec) GTEST_SKIP() << "no links here";
  Cb_file f;
  std::string t;
  ASSERT_TRUE(f.abreTemporal(dir.file("enlace").c_str(), &t));
  EXPECT_EQ(t.find(dir.file("real/f.")), 0u) << t;
  std::string nuevo = "nuevo";
  ASSERT_TRUE(f.set_it(&nuevo[0], 5));
  EXPECT_TRUE(f.sustituye(t, dir.file("enlace").c_str()));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::u8path(dir.file("enlace"))));
  EXPECT_EQ(leeFichero(dir.file("real/f")), "nuevo");
}

TEST(CbFileEnlacesTest, LinksBelowARootAreConfinedEverywhereButUnderWine) {
  // Linux and Windows check every link below a root; Wine resolves Unix links out of sight.
  EXPECT_EQ(Cb_file::enlacesConfinados(), !bajoWine());
}
