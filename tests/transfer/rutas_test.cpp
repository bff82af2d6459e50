/*
 * Table-driven tests for the path rules and for the preparation of a login's root directory. The
 * first test puts each relative path through the general check, the Windows check and the local
 * one, whose expected verdict depends on kNombresWindows. The second copies each root into a
 * writable buffer, has it prepared in place, then compares both the result code and the text left
 * behind. Rows share no state, so their order does not matter.
 */
#include "rutas.h"

#include "mardek_port.h"
#include "protocolo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

struct CasoRuta {
  const char* ruta;
  bool permitida;
  // No row has this true with permitida false: the Windows rules only refuse more, as with "CON"
  // or "a.", and never admit a path the general rule refuses.
  bool permitidaWindows;
};

TEST(RutasTest, RefusesWhatLeavesTheRoot) {
  const CasoRuta casos[] = {
      // clang-format off
      {"a.txt", true, true},
      {"sub\\a.txt", true, true},
      {"sub/a.txt", true, true},
      {"a..b.txt", true, true},
      {"..a", true, true},
      {".", true, true},
      {"./a.txt", true, true},
      {".\\a.txt", true, true},
      {"sub\\.\\a", true, true},
      {"sub/.", true, true},
      {"a.", true, false},
      {"sub/a.txt.", true, false},
      {". ", true, false},
      {"...", true, false},
      {"", true, true},
      {"..", false, false},
      {"..\\a", false, false},
      {"../a", false, false},
      {"sub\\..\\..\\a", false, false},
      {"sub/../a", false, false},
      {"sub\\..", false, false},
      {"\\a", false, false},
      {"/etc/passwd", false, false},
      {"C:\\a", false, false},
      {"c:a", false, false},
      {"a:b", false, false},
      {"ab:c", true, false},
      {"file.txt:stream", true, false},
      {".. ", true, false},
      {"..\xA0", true, true},
      {"sub.\\a", true, false},
      {"a ", true, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"sub\\Nul ", true, false},
      {"sub\\nul .txt", true, false},
      {"COM1", true, false},
      {"lpt9.log", true, false},
      {"COM0", true, true},
      {"COM10", true, true},
      {"CONIN$", true, false},
      {"conout$.x", true, false},
      {"CONSOLE", true, true},
      {"aux\\x", true, false},
      // clang-format on
  };
  for (const CasoRuta& c : casos) {
    EXPECT_EQ(rutaPermitida(c.ruta), c.permitida) << c.ruta;
    EXPECT_EQ(rutaPermitidaWindows(c.ruta), c.permitidaWindows) << c.ruta;
    // The local check must agree with whichever of the two rules fits the platform the test was
    // built for.
    EXPECT_EQ(rutaPermitidaLocal(c.ruta), kNombresWindows ? c.permitidaWindows : c.permitida)
        << c.ruta;
  }
}

TEST(RutasTest, PreparesTheRootOfALogin) {
  // Sized for the length limit: "/" + 252 + separator is 254 characters and accepted; one more
  // makes 255 and is refused.
  const std::string r252(252, 'r');
  const std::string sep(1, kSeparadorRuta);   // what preparaRaiz adds
  struct Caso {
    const char* name;
    std::string raiz;
    RaizLogin resultado;
    // A refusal does not imply an untouched root: "one more" gets its separator and is still too
    // long, while the relative roots stay as they were.
    std::string despues;   // the root as preparaRaiz leaves it
    bool soloWindows;      // a drive letter: absolute only where names are Windows names
  };
  const Caso casos[] = {
      // clang-format off
      {"empty", "", RaizLogin::kVacia, "", false},
      {"relative", "files/", RaizLogin::kNoAbsoluta, "files/", false},
      {"relative without separator", "files", RaizLogin::kNoAbsoluta, "files", false},
      {"drive without separator", "C:files", RaizLogin::kNoAbsoluta, "C:files", false},
      {"separator added", "/srv/ana", RaizLogin::kValida, "/srv/ana" + sep, false},
      {"separator kept", "/srv/ana/", RaizLogin::kValida, "/srv/ana/", false},
      {"backslashes kept", "\\srv\\ana\\", RaizLogin::kValida, "\\srv\\ana\\", false},
      {"UNC name", "\\\\servidor\\ana", RaizLogin::kValida, "\\\\servidor\\ana" + sep, false},
      {"drive letter", "C:\\ana", RaizLogin::kValida, "C:\\ana" + sep, true},
      {"longest", "/" + r252, RaizLogin::kValida, "/" + r252 + sep, false},
      {"one more", "/" + r252 + "r", RaizLogin::kDemasiadoLarga, "/" + r252 + "r" + sep, false},
      {"too long", "/" + r252 + "rr/", RaizLogin::kDemasiadoLarga, "/" + r252 + "rr/", false},
      {"no room for the separator", "/" + std::string(258, 'r'), RaizLogin::kDemasiadoLarga,
       "/" + std::string(258, 'r'), false},
      // clang-format on
  };
  for (const Caso& c : casos) {
    char raiz[kLenRoot];
    // Strictly less, so the NUL copied below fits too; a longer row ends the test here instead of
    // overrunning the buffer.
    ASSERT_LT(c.raiz.size(), sizeof raiz) << c.name;
    std::memcpy(raiz, c.raiz.c_str(), c.raiz.size() + 1);
    RaizLogin esperado = c.resultado;
    std::string despues = c.despues;
    // Without Windows names "C:\ana" counts as relative, so it is expected back unchanged, with no
    // separator.
    if (c.soloWindows && !kNombresWindows) {
      esperado = RaizLogin::kNoAbsoluta;
      despues = c.raiz;
    }
    // Must run before the text comparison, since it edits raiz in place.
    EXPECT_EQ(preparaRaiz(raiz, sizeof raiz), esperado) << c.name;
    EXPECT_EQ(raiz, despues) << c.name;
  }
}
