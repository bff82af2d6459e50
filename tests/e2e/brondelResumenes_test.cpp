// brondel against a server whose digest of a file is stale: the file was rewritten in place
// and its version (device, inode, size, times) came back as it was. A status change time
// cannot be put back from a program, so the entry such a rewrite would leave is made here
// by hand: the old bytes' digest under the new bytes' version. The server then sends the
// new bytes with the old digest; the program must refuse them, and get the file right when
// it asks again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>
#include <string>

#include "Cb_file.h"
#include "brondel_prueba.h"
#include "proceso.h"
#include "resumenes.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace {

const int kEsperaMaxMs = 120000;   // bound of the wait for the program; never a measure

TEST(BrondelResumenesTest, AStaleDigestIsRefusedAndTheFileFetchedAgain) {
  LogCapture log;
  TempDir dir;
  const std::string raiz = dir.file("srv");
  std::filesystem::create_directory(std::filesystem::u8path(raiz));
  const std::string viejo = bytesAzar(3u << 20, 1);
  std::string nuevo = viejo;
  nuevo[nuevo.size() / 2] ^= 0x55;   // one byte rewritten in place
  escribeFichero(raiz + "/a", nuevo);
  VersionFichero v;
  {
    Cb_file f;
    ASSERT_NE(0, f.abre((raiz + "/a").c_str(), 1, 0, 1));
    ASSERT_TRUE(versionDe(f.handle, &v));
  }
  resumenes::anota(v, XXH3_64bits(viejo.data(), viejo.size()));
  std::uint64_t r = 0;
  ASSERT_TRUE(resumenes::busca(v, &r));

  ProveedorPrueba proveedor;
  proveedor.agrega("u", "k", raiz);
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  ponEntorno("BRONDEL_KEY", "k");
  int codigo;
  {
    ProcesoHijo p(BRONDEL_EXE,
                  {"get", "-u", "u", "127.0.0.1:" + std::to_string(servidor.puerto()), "a"},
                  dir.path(), dir.file("out"), dir.file("err"));
    codigo = p.espera(kEsperaMaxMs);
  }
  ponEntorno("BRONDEL_KEY", nullptr);
  const std::string errores = leeFichero(dir.file("err"));
  EXPECT_EQ(0, codigo) << errores;
  EXPECT_THAT(errores, ::testing::HasSubstr("trying again"));
  EXPECT_TRUE(leeFichero(dir.file("a")) == nuevo);
  EXPECT_THAT(log.lineas("ProcClient"),
              ::testing::Contains("Descarga no confirmada por el cliente"));
  // The refusal took the stale digest away (the file read again is too new to be kept).
  EXPECT_FALSE(resumenes::busca(v, &r));
}

}   // namespace
