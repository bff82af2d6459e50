#include "AppClasSrv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "BrondelFiller.h"
#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "IDataUserProvider.h"
#include "testutil.h"

using ::testing::EndsWith;

namespace {

const std::int64_t kAlgunDia = 1700000000;

std::string linea(std::int64_t t, const char* tag, const char* texto) {
  char buf[AppClasSrv::kLenLinea];
  std::memset(buf, 'x', sizeof buf);
  std::size_t n = AppClasSrv::formateaLinea(t, tag, texto, buf);
  EXPECT_EQ(n, std::strlen(buf));
  return std::string(buf, n);
}

// Checks the form of a line's time field and returns what follows it.
std::string sinHora(const std::string& l) {
  EXPECT_GE(l.size(), 19u) << l;
  if (l.size() < 19) return l;
  EXPECT_TRUE(esHora(l.substr(0, 19))) << l;
  return l.substr(19);
}

}   // namespace

TEST(AppClasSrvTest, FormatsTimeTagAndText) {
  struct Caso {
    const char* tag;
    const char* texto;
    const char* resto;   // what follows the 19-character time
  };
  const Caso casos[] = {
      // clang-format off
      {"_tmain", "Servidor activo", "   _tmain       Servidor activo\r\n"},
      {"BrondelFiller", "Error al inicializar db", "   BrondelFiller Error al inicializar db\r\n"},
      {"PideFile", "final Feliz", "   PideFile     final Feliz\r\n"},
      {"ProcClient12", "x", "   ProcClient12 x\r\n"},
      {"UnaEtiquetaMuyLargaDeVerdad", "x", "   UnaEtiquetaMuyLargaDeVerdad x\r\n"},
      {"", "", "                \r\n"},
      // Percent signs are text, never directives.
      {"ProcClient", "Presentado usuario %s%n%d%%",
       "   ProcClient   Presentado usuario %s%n%d%%\r\n"},
      {"Pro%sent", "a", "   Pro%sent     a\r\n"},
      // Bytes of other alphabets pass as they are.
      {"ProcClient", "ni\xc3\xb1o", "   ProcClient   ni\xc3\xb1o\r\n"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(sinHora(linea(kAlgunDia, c.tag, c.texto)), c.resto) << c.tag << " / " << c.texto;
  }
}

TEST(AppClasSrvTest, EscapesControlCharactersSoNoTextForgesALine) {
  struct Caso {
    const char* texto;
    const char* escrito;
  };
  const Caso casos[] = {
      // clang-format off
      {"ana\r\n2024-01-01 00:00:00   _tmain       Servidor activo",
       "ana\\r\\n2024-01-01 00:00:00   _tmain       Servidor activo"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"C:\\dir\\file", "C:\\dir\\file"},   // the backslashes of paths stay as they are
      // clang-format on
  };
  for (const Caso& c : casos) {
    std::string l = linea(kAlgunDia, "ProcClient", c.texto);
    EXPECT_EQ(sinHora(l), std::string("   ProcClient   ") + c.escrito + "\r\n") << c.texto;
    EXPECT_EQ(l.find_first_of("\r\n"), l.size() - 2) << c.texto;
  }
  EXPECT_EQ(sinHora(linea(kAlgunDia, "Tag\nfalso", "x")), "   Tag\\nfalso   x\r\n");
}

TEST(AppClasSrvTest, CutsLongLinesAndKeepsTheirEnd) {
  for (std::size_t largo : {985u, 986u, 987u, 988u, 1500u, 5000u}) {
    std::string texto(largo, 'a');
    std::string l = linea(kAlgunDia, "_tmain", texto.c_str());
    std::size_t entero = 19 + 3 + 12 + 1 + largo + 2;
    EXPECT_EQ(l.size(), entero < 1023 ? entero : 1023u) << largo;
    EXPECT_THAT(l, EndsWith("aaa\r\n")) << largo;
  }
  // An escape is never split by the cut.
  std::string saltos(600, '\n');
  std::string l = linea(kAlgunDia, "_tmain", saltos.c_str());
  EXPECT_LE(l.size(), 1023u);
  EXPECT_THAT(l, EndsWith("\\n\r\n"));
  EXPECT_EQ(l.find_first_of("\r\n"), l.size() - 2);
}

TEST(AppClasSrvTest, PrintsAPlaceholderForATimeThatDoesNotConvert) {
  EXPECT_EQ(std::strlen(AppClasSrv::kHoraDesconocida), 19u);
  for (std::int64_t t :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(linea(t, "_tmain", "Servidor activo"),
              std::string(AppClasSrv::kHoraDesconocida) + "   _tmain       Servidor activo\r\n")
        << t;
  }
}

TEST(AppClasSrvTest, RegistersItselfAndPrintsEveryLogLineOnStandardOutput) {
  C_app* antes = C_app::actual();
  testing::internal::CaptureStdout();
  {
    AppClasSrv app;
    EXPECT_EQ(C_app::actual(), &app);
    EXPECT_EQ(app.escucha, static_cast<C_escucha_log*>(&app));
    EXPECT_FALSE(app.salir);
    C_log::log("_tmain", "Servidor %s", "activo");
    C_log::log("PideFile", "%s", "usuario %d\n");
  }
  std::string salida = testing::internal::GetCapturedStdout();
  EXPECT_EQ(C_app::actual(), antes);
  // The capture is read back in text mode where the platform has one, which turns CR LF into
  // LF; the line end itself is checked by the tests above and by the program's own tests.
  salida.erase(std::remove(salida.begin(), salida.end(), '\r'), salida.end());
  ASSERT_EQ(std::count(salida.begin(), salida.end(), '\n'), 2) << salida;
  std::size_t corte = salida.find('\n') + 1;
  EXPECT_EQ(sinHora(salida.substr(0, corte)), "   _tmain       Servidor activo\n");
  EXPECT_EQ(sinHora(salida.substr(corte)), "   PideFile     usuario %d\\n\n");
}

TEST(AppClasSrvTest, CreatesOneConnectionProcessPerConnectionOnTheSharedProvider) {
  testing::internal::CaptureStdout();   // the provider may report a missing database
  AppClasSrv app;
  int flag = 0;
  BrondelManager* uno = app.crea_proceso(&flag);
  BrondelManager* otro = app.crea_proceso(nullptr);
  // Through the interface, as the listening server holds the factory.
  Cescucha_sock_sv* fabrica = &app;
  Cproceso_cliente* tercero = fabrica->crea_proceso(&flag);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(uno, nullptr);
  ASSERT_NE(otro, nullptr);
  EXPECT_NE(uno, otro);
  EXPECT_EQ(uno->provider, static_cast<IDataUserProvider*>(getFiller()));
  EXPECT_EQ(otro->provider, uno->provider);
  EXPECT_EQ(uno->disconnectFlag, &flag);
  EXPECT_EQ(otro->disconnectFlag, nullptr);
  EXPECT_EQ(uno->sock, nullptr);
  BrondelManager* t = dynamic_cast<BrondelManager*>(tercero);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, uno);
  EXPECT_EQ(t->provider, uno->provider);
  delete tercero;
  delete otro;
  delete uno;
}
