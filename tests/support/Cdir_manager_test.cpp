// Directory listing and last path component, on real directories.
#include "Cdir_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "C_error.h"
#include "StrArray.h"
#include "testutil.h"

namespace {

// Copies the list into a vector so that one comparison covers content, order and length, and a
// failure prints both sides.
std::vector<std::string> textos(const StrArray& a) {
  std::vector<std::string> r;
  for (int i = 0; i < a.count(); ++i) r.push_back(a.get(i));
  return r;
}

// A name given as UTF-8 bytes, for std::filesystem.
std::filesystem::path ruta(const std::string& utf8) { return std::filesystem::u8path(utf8); }

// The lists are members so that several calls in one test reuse them: names left from an earlier
// call would show up in the next result.
class CdirManagerTest : public ::testing::Test {
protected:
  TempDir dir;
  StrArray ficheros;
  StrArray dirs;
};

TEST_F(CdirManagerTest, ListsFilesAndDirectoriesApartSortedByByteValue) {
  // The escape \xb1 ends here only because 'o' is no hex digit; a letter from a to f would be read
  // as part of it.
  const std::string nino = "ni\xc3\xb1o.txt";             // U+00F1
  const std::string kanji = "\xe6\x97\xa5\xe6\x9c\xac";   // two CJK characters
  for (const std::string& f :
       {std::string("b.txt"), std::string("C.txt"), std::string("a"), nino, std::string(".oculto")})
    escribeFichero(dir.file(f), "x");
  escribeFichero(dir.file("vacio"), "");
  for (const std::string& d : {std::string("zeta"), std::string("Alfa"), kanji})
    std::filesystem::create_directory(ruta(dir.file(d)));
  // Lies one level down, so it would appear below if the listing went into subdirectories.
  escribeFichero(dir.file("zeta/dentro.txt"), "no se lista");

  C_error err;
  ASSERT_EQ(Cdir_manager::listar_elementos(dir.path().c_str(), &ficheros, &dirs, &err), 1);
  // By first byte: '.' 0x2E, 'C' 0x43, 'a' 0x61, 'b' 0x62, 'n' 0x6E, 'v' 0x76. Capitals therefore
  // precede small letters, whatever the locale.
  EXPECT_EQ(textos(ficheros),
            (std::vector<std::string>{".oculto", "C.txt", "a", "b.txt", nino, "vacio"}));
  // kanji begins with 0xE6 and comes last only if bytes compare as unsigned; as signed char it
  // would be negative and come first.
  EXPECT_EQ(textos(dirs), (std::vector<std::string>{"Alfa", "zeta", kanji}));
  EXPECT_EQ(err.veces(), 0);

  // Names that came back open again by the same bytes.
  EXPECT_EQ(leeFichero(dir.file(nino)), "x");
}

TEST_F(CdirManagerTest, TakesEitherSeparatorAndATrailingOne) {
  std::filesystem::create_directories(dir.file("uno/dos"));
  escribeFichero(dir.file("uno/dos/f"), "x");
  for (const char* sufijo : {"/uno/dos", "\\uno\\dos", "/uno\\dos/", "\\uno/dos\\"}) {
    std::string d = dir.path() + sufijo;
    ASSERT_EQ(Cdir_manager::listar_elementos(d.c_str(), &ficheros, &dirs, nullptr), 1) << d;
    EXPECT_EQ(textos(ficheros), std::vector<std::string>{"f"}) << d;
    EXPECT_EQ(dirs.count(), 0) << d;
  }
}

TEST_F(CdirManagerTest, EmptyDirectoryGivesEmptyLists) {
  std::filesystem::create_directory(dir.file("vacio"));
  // Old entries in both lists: a successful listing must clear them even when it has nothing to
  // add.
  ficheros.add("viejo");
  dirs.add("viejo");
  ASSERT_EQ(Cdir_manager::listar_elementos(dir.file("vacio").c_str(), &ficheros, &dirs, nullptr),
            1);
  EXPECT_EQ(ficheros.count(), 0);
  EXPECT_EQ(dirs.count(), 0);
}

TEST_F(CdirManagerTest, FailsOnWhatIsNotADirectoryAndLeavesBothListsEmpty) {
  escribeFichero(dir.file("fichero"), "x");
  // A missing name, a regular file, a path whose parent is missing, and an empty path.
  const std::string casos[] = {dir.file("falta"), dir.file("fichero"), dir.file("falta/sub"), ""};
  for (const std::string& c : casos) {
    // Filled again on each round, because the call before has emptied both lists.
    ficheros.add("viejo");
    dirs.add("viejo");
    C_error err;
    EXPECT_EQ(Cdir_manager::listar_elementos(c.c_str(), &ficheros, &dirs, &err), 0) << c;
    EXPECT_EQ(ficheros.count(), 0) << c;
    EXPECT_EQ(dirs.count(), 0) << c;
    EXPECT_EQ(err.veces(), 1) << c;
    EXPECT_NE(err.codigo(), 0) << c;
    EXPECT_STREQ(err.origen(), "Cdir_manager") << c;
  }
  // With no error sink the return value is the only sign of failure.
  EXPECT_EQ(Cdir_manager::listar_elementos(nullptr, &ficheros, &dirs, nullptr), 0);
}

TEST_F(CdirManagerTest, LinksCountAsTheirTargetAndDanglingOnesAsNeither) {
  std::filesystem::create_directory(dir.file("d"));
  escribeFichero(dir.file("f"), "x");
  // The error_code overloads do not throw, and one code per link keeps an early failure from being
  // overwritten by a later success. The skip message shows the first that failed.
  std::error_code ec1, ec2, ec3;
  std::filesystem::create_directory_symlink(dir.file("d"), dir.file("enlace-d"), ec1);
  std::filesystem::create_symlink(dir.file("f"), dir.file("enlace-f"), ec2);
  std::filesystem::create_symlink(dir.file("nada"), dir.file("enlace-roto"), ec3);
  if (ec1 || ec2 || ec3) {
    GTEST_SKIP() << "no se pueden crear enlaces simbolicos aqui: "
                 << (ec1   ? ec1
                     : ec2 ? ec2
                           : ec3)
                        .message();
  }
  // The dangling link is left out of both lists without making the call fail.
  ASSERT_EQ(Cdir_manager::listar_elementos(dir.path().c_str(), &ficheros, &dirs, nullptr), 1);
  EXPECT_EQ(textos(ficheros), (std::vector<std::string>{"enlace-f", "f"}));
  EXPECT_EQ(textos(dirs), (std::vector<std::string>{"d", "enlace-d"}));
}

TEST(CdirManagerNombreTest, KeepsTheLastComponent) {
  // Both separators count on every platform, whichever comes last in the path. A path that ends in
  // one has an empty last component, so the result is "" and not the directory's name.
  const struct {
    const char* path;
    const char* nombre;
  } casos[] = {
      // clang-format off
      {"a.txt", "a.txt"},          {"dir\\a.txt", "a.txt"},   {"dir/a.txt", "a.txt"},
      {"C:\\x\\y/z.bin", "z.bin"}, {"dir\\", ""},              {"", ""},
      {"/", ""},                   {"a/b\\", ""},              {"\\\\srv\\share\\f", "f"},
      // clang-format on
  };
  for (const auto& c : casos) {
    char buf[256];
    EXPECT_STREQ(Cdir_manager::nombre_archivo(c.path, buf), c.nombre) << c.path;
  }
  char buf[256];
  // 300 letters do not fit: 255 and the terminating zero fill the 256 bytes of buf, so the name is
  // cut to its first 255.
  std::string largo = "dir/" + std::string(300, 'n');
  EXPECT_EQ(std::string(Cdir_manager::nombre_archivo(largo.c_str(), buf)), std::string(255, 'n'));
}

}   // namespace
