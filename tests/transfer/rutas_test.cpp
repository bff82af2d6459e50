#include "rutas.h"

#include "mardek_port.h"

#include <gtest/gtest.h>

struct CasoRuta {
  const char* ruta;
  bool permitida;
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
    EXPECT_EQ(rutaPermitidaLocal(c.ruta), kNombresWindows ? c.permitidaWindows : c.permitida)
        << c.ruta;
  }
}
