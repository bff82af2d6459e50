// The partial files of brondel's downloads: made where nothing is, with a note of the
// partial's own protection, and found again by the note of their source only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Cdir_manager.h"
#include "Parciales.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace {

using ::testing::Truly;
using ::testing::UnorderedElementsAre;

const char kOrigen[] = "brondel\nana@127.0.0.1:7071\ndir/x\n";

// Whether n is "x.<8 hex digits>.parcial" (with nota: and ".origen" after it).
bool esParcialDeX(const std::string& n, bool nota) {
  const std::string fin = nota ? ".parcial.origen" : ".parcial";
  return n.size() == 10 + fin.size() && n.compare(0, 2, "x.") == 0 &&
         n.compare(10, std::string::npos, fin) == 0 &&
         n.find_first_not_of("0123456789abcdef", 2) == 10;
}

std::vector<std::string> nombres(const std::string& dir) {
  std::vector<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir)))
    r.push_back(e.path().filename().u8string());
  return r;
}

// The note names the server, the user and the path: it is never more open than the partial
// beside it, which has the protection of the destination it is to replace.
TEST(ParcialesTest, ThePartialAndItsNoteHaveTheDestinationsProtectionFromTheStart) {
  TempDir dir;
  const std::string destino = dir.file("x");
  escribeFichero(destino, "old");
  if (!hazPrivado(destino, true)) GTEST_SKIP() << "access cannot be set here";
  std::string parcial, motivo;
  ASSERT_TRUE(Parciales::crea(destino, kOrigen, &parcial, &motivo)) << motivo;
  EXPECT_THAT(
      nombres(dir.path()),
      UnorderedElementsAre("x", Truly([](const std::string& n) { return esParcialDeX(n, false); }),
                           Truly([](const std::string& n) { return esParcialDeX(n, true); })));
  EXPECT_EQ(leeFichero(Parciales::nota(parcial)), kOrigen);
  EXPECT_EQ(leeFichero(parcial), "");
  EXPECT_EQ(Cdir_manager::soloDelDueno(parcial.c_str(), nullptr), 1);
  EXPECT_EQ(Cdir_manager::soloDelDueno(Parciales::nota(parcial).c_str(), nullptr), 1);
  EXPECT_EQ(leeFichero(destino), "old");
}

// A later run takes the partial whose note names its source, once; others of the same
// source go; those of other sources and files of the same shape without a note stay.
TEST(ParcialesTest, APartialIsFoundByTheNoteOfItsSourceOnly) {
  TempDir dir;
  const std::string destino = dir.file("x");
  escribeFichero(dir.file("x.0000000a.parcial"), "12345");
  escribeFichero(dir.file("x.0000000a.parcial.origen"), kOrigen);
  escribeFichero(dir.file("x.0000000b.parcial"), "12");
  escribeFichero(dir.file("x.0000000b.parcial.origen"), kOrigen);
  escribeFichero(dir.file("x.0000000c.parcial"), "otro");
  escribeFichero(dir.file("x.0000000c.parcial.origen"), "brondel\nana@otro:1\ndir/x\n");
  escribeFichero(dir.file("x.0000000d.parcial"), "sin nota");
  escribeFichero(dir.file("x.parcial"), "a file named so");
  escribeFichero(dir.file("x.parcial.origen"), kOrigen);
  escribeFichero(dir.file("xy.0000000e.parcial"), "another destination");
  escribeFichero(dir.file("xy.0000000e.parcial.origen"), kOrigen);
  Parciales p;
  EXPECT_TRUE(p.hay(destino));
  EXPECT_FALSE(p.hay(dir.file("z")));
  const std::string tomado = p.toma(destino, kOrigen);
  EXPECT_TRUE(tomado == dir.file("x.0000000a.parcial") || tomado == dir.file("x.0000000b.parcial"))
      << tomado;
  EXPECT_EQ(p.toma(destino, kOrigen), "");
  EXPECT_THAT(
      nombres(dir.path()),
      UnorderedElementsAre(std::filesystem::u8path(tomado).filename().u8string(),
                           std::filesystem::u8path(tomado).filename().u8string() + ".origen",
                           "x.0000000c.parcial", "x.0000000c.parcial.origen", "x.0000000d.parcial",
                           "x.parcial", "x.parcial.origen", "xy.0000000e.parcial",
                           "xy.0000000e.parcial.origen"));
  EXPECT_EQ(Parciales().toma(dir.file("xy"), kOrigen), dir.file("xy.0000000e.parcial"));
}

// A long name is cut so that the partial's note fits in one component too.
TEST(ParcialesTest, ANoteFitsBesideThePartialOfALongName) {
  TempDir dir;
  const std::string destino = dir.file(std::string(250, 'n'));
  std::string parcial, motivo;
  ASSERT_TRUE(Parciales::crea(destino, kOrigen, &parcial, &motivo)) << motivo;
  EXPECT_EQ(leeFichero(Parciales::nota(parcial)), kOrigen);
  EXPECT_EQ(Parciales().toma(destino, kOrigen), parcial);
}

}   // namespace
