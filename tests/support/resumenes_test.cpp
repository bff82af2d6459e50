// The process's digests of files (resumenes.h): kept per version, within both bounds, and
// read from the file itself when not kept.
#include "resumenes.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "Cb_file.h"
#include "testutil.h"

namespace {

// A version old enough to be kept.
VersionFichero version(std::uint64_t volumen, std::uint64_t indice, std::int64_t tamano = 10) {
  VersionFichero v;
  v.volumen = volumen;
  v.indice = indice;
  v.tamano = tamano;
  v.modificado = 1000000000;
  v.cambiado = 2000000000;
  return v;
}

class ResumenesTest : public ::testing::Test {
protected:
  void SetUp() override {
    resumenes::vacia();
    resumenes::limites(resumenes::kEntradasDefecto, resumenes::kMemoriaDefecto);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ResumenesTest, EveryPartOfTheVersionTellsTwoFilesApart) {
  const VersionFichero v = version(1, 7);
  resumenes::anota(v, 111);
  // The same inode number on another device, and each other part changed on its own.
  VersionFichero otros[6] = {version(2, 7), version(1, 8), version(1, 7, 11), v, v, v};
  otros[3].modificado += 1;
  otros[4].cambiado += 1;
  otros[5].indice = 7;
  otros[5].volumen = 1;
  std::uint64_t r = 0;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(resumenes::busca(otros[i], &r)) << i;
  resumenes::anota(otros[0], 222);
  ASSERT_TRUE(resumenes::busca(v, &r));
  EXPECT_EQ(111u, r);
  ASSERT_TRUE(resumenes::busca(otros[0], &r));
  EXPECT_EQ(222u, r);
  resumenes::olvida(v);
  EXPECT_FALSE(resumenes::busca(v, &r));
  EXPECT_TRUE(resumenes::busca(otros[0], &r));
}

TEST_F(ResumenesTest, BothBoundsHoldAndTheLeastRecentlyUsedGoesFirst) {
  struct Caso {
    std::size_t entradas;
    std::size_t memoria;
    std::size_t caben;
  };
  const Caso casos[] = {
      {8, 1u << 20, 8},
      {1000, 4 * resumenes::kBytesEntrada, 4},
      {0, 1u << 20, 0},
      {8, 0, 0},
  };
  for (const Caso& c : casos) {
    resumenes::vacia();
    resumenes::limites(c.entradas, c.memoria);
    for (std::uint64_t i = 0; i < 50; ++i) {
      resumenes::anota(version(1, i), i);
      std::uint64_t r;
      if (i > 0) resumenes::busca(version(1, 0), &r);   // the first stays in use
    }
    EXPECT_EQ(c.caben, resumenes::entradas()) << c.entradas << " " << c.memoria;
    EXPECT_LE(resumenes::memoria(), c.memoria);
    std::uint64_t r = 99;
    EXPECT_EQ(c.caben > 0, resumenes::busca(version(1, 0), &r));
    EXPECT_EQ(c.caben > 1, resumenes::busca(version(1, 49), &r));
    EXPECT_FALSE(resumenes::busca(version(1, 48 - c.caben), &r));
  }
  // Lower bounds drop what is over them at once.
  resumenes::limites(100, 1u << 20);
  for (std::uint64_t i = 0; i < 100; ++i) resumenes::anota(version(3, i), i);
  resumenes::limites(10, 1u << 20);
  EXPECT_EQ(10u, resumenes::entradas());
}

TEST_F(ResumenesTest, AFileIsReadOnceAndAVersionJustChangedIsNotKept) {
  TempDir dir;
  const std::string datos = bytesAzar(300000, 5);
  escribeFichero(dir.file("a"), datos);
  Cb_file f;
  ASSERT_EQ(1, f.abre(dir.file("a").c_str(), 1, 0, 1));
  std::uint64_t r = 0;
  VersionFichero v;
  ASSERT_TRUE(resumenes::deFichero(f.handle, &r, &v));
  EXPECT_EQ(XXH3_64bits(datos.data(), datos.size()), r);
  EXPECT_EQ(300000, v.tamano);
  // Written a moment ago: its times may not tell the next write apart yet.
  EXPECT_FALSE(resumenes::asentada(v));
  EXPECT_EQ(0u, resumenes::entradas());
  VersionFichero vieja = v;
  vieja.modificado = vieja.cambiado = 1000;
  EXPECT_TRUE(resumenes::asentada(vieja));
  // Kept: the digest comes from the table, not from the bytes.
  resumenes::anota(v, 42);
  ASSERT_TRUE(resumenes::deFichero(f.handle, &r));
  EXPECT_EQ(42u, r);
  f.cierra();
}

}   // namespace
