#include "C_consola.h"

#include "sistema_prueba.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using ::testing::AnyOf;

namespace {
// A digit where forma has 'd', the same character elsewhere, and the same length.
// (GoogleTest's regular expressions on Windows know no brackets or braces.)
bool tieneForma(const char* s, const char* forma) {
  for (; *forma; ++s, ++forma) {
    if (*forma == 'd' ? (*s < '0' || *s > '9') : *s != *forma) return false;
  }
  return *s == '\0';
}
}   // namespace

TEST(CConsolaTest, FormatsLocalTimeInNineteenCharacters) {
  // Times a few hours either side of the epoch are valid in every time zone.
  for (std::int64_t t :
       {std::int64_t{0}, std::int64_t{86400}, std::int64_t{1700000000}, std::int64_t{4102444800}}) {
    char hora[C_consola::kLenHora];
    std::memset(hora, 'x', sizeof hora);
    ASSERT_TRUE(C_consola::hora(t, hora)) << t;
    EXPECT_EQ(std::strlen(hora), 19u) << t;
    EXPECT_TRUE(tieneForma(hora, "dddd-dd-dd dd:dd:dd")) << t << ": " << hora;
  }
  char hora[C_consola::kLenHora];
  ASSERT_TRUE(C_consola::hora(86400 * 2, hora));
  EXPECT_THAT(std::string(hora, 11), AnyOf("1970-01-02 ", "1970-01-03 ", "1970-01-04 "));
}

TEST(CConsolaTest, RefusesTimesThatDoNotConvert) {
  for (std::int64_t t :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    char hora[C_consola::kLenHora];
    std::memset(hora, 'x', sizeof hora);
    EXPECT_FALSE(C_consola::hora(t, hora)) << t;
    EXPECT_STREQ(hora, "") << t;
  }
}

TEST(CConsolaTest, OverwritesAnArgumentInPlace) {
  char argumentos[] = "ana\0clave-secreta\0destino";
  char* key = argumentos + 4;
  C_consola::borraArgumento(key);
  std::string esperado = std::string("ana") + std::string(1 + 13 + 1, '\0') + "destino";
  esperado += '\0';
  EXPECT_EQ(std::string(argumentos, sizeof argumentos), esperado);
  C_consola::borraArgumento(nullptr);   // nothing to do, no crash
}

TEST(CConsolaTest, AProtectedOutputThatNobodyReadsFailsWithoutEndingTheProcess) {
  C_consola::protegeSalida();
  SalidaSinLector sin;
  if (!sin.ok()) GTEST_SKIP() << "standard output cannot be pointed at a closed pipe here";
  EXPECT_FALSE(C_consola::escribe("nadie lee\n", 10));
}
