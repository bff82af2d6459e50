#include "C_clave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

bool comprueba(const std::string& guardada, const std::string& clave) {
  return C_clave::comprueba(guardada.c_str(), clave.data(), clave.size());
}

}   // namespace

TEST(CClaveTest, MakesTheStandardDerivation) {
  // RFC 7914, section 11 (PBKDF2-HMAC-SHA256, "password" / "salt"), in the text form.
  struct Caso {
    std::uint32_t iteraciones;
    const char* texto;
  };
  const Caso casos[] = {
      {1, "$pbkdf2-sha256$1$c2FsdA$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs"},
      {4096, "$pbkdf2-sha256$4096$c2FsdA$xeR41ZKIyEGqUw22hFxMjZYok6ABzk4RpJY4c6qYE0o"},
  };
  for (const Caso& c : casos) {
    char hash[C_clave::kLenHash];
    ASSERT_TRUE(C_clave::calculaConSal("password", 8,
                                       reinterpret_cast<const unsigned char*>("salt"), 4,
                                       c.iteraciones, hash, sizeof hash))
        << c.iteraciones;
    EXPECT_STREQ(hash, c.texto) << c.iteraciones;
    EXPECT_TRUE(comprueba(c.texto, "password")) << c.iteraciones;
    EXPECT_EQ(C_clave::iteraciones(c.texto), c.iteraciones) << c.iteraciones;
  }
}

TEST(CClaveTest, ChecksTextsMadeElsewhere) {
  // Made on Linux (Python's hashlib), salt 00 01 .. 0f: the same text checks on every
  // platform.
  const std::string kAna =
      "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso";
  const std::string kLarga =
      "$pbkdf2-sha256$5000$AAECAwQFBgcICQoLDA0ODw$1dhw3l9yZbzCJG+Eub/LnCgHZwnbnBUjpz54Dieqp5w";
  struct Caso {
    const char* nombre;
    std::string guardada;
    std::string clave;
    bool vale;
  };
  const Caso casos[] = {
      // clang-format off
      {"right key", kAna, "Secreta1", true},
      {"31 bytes", kLarga, std::string(31, 'x'), true},
      {"wrong key", kAna, "Secreta2", false},
      {"key case", kAna, "secreta1", false},
      {"key cut", kAna, "Secreta", false},
      {"key longer", kAna, "Secreta1x", false},
      {"empty key", kAna, "", false},
      {"the hash as the key", kAna, kAna, false},
      {"other count", "$pbkdf2-sha256$1001$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"one bit of the hash", "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXsp", "Secreta1", false},
      {"padding", kAna + "=", "Secreta1", false},
      {"no hash", "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$", "Secreta1", false},
      {"no salt", "$pbkdf2-sha256$1000$$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"count 0", "$pbkdf2-sha256$0$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "", false},
      {"count with a zero first", "$pbkdf2-sha256$01000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"count too high", "$pbkdf2-sha256$10000001$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"count not a number", "$pbkdf2-sha256$x$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"other scheme", "$pbkdf2-sha512$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso", "Secreta1", false},
      {"not base64", "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXs!", "Secreta1", false},
      {"a key as given", "Secreta1", "Secreta1", false},
      // clang-format on
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(comprueba(c.guardada, c.clave), c.vale) << c.nombre;
  }
  EXPECT_FALSE(C_clave::comprueba(nullptr, "x", 1));
  EXPECT_TRUE(C_clave::esHash(kAna.c_str()));
  EXPECT_FALSE(C_clave::esHash("Secreta1"));
  EXPECT_FALSE(C_clave::esHash(nullptr));
}

TEST(CClaveTest, NewHashesHaveTheirOwnSaltAndCheck) {
  std::set<std::string> vistos;
  for (int i = 0; i < 4; ++i) {
    char hash[C_clave::kLenHash];
    ASSERT_TRUE(C_clave::calcula("Secreta1", 8, 1000, hash, sizeof hash));
    EXPECT_TRUE(vistos.insert(hash).second) << "a salt came twice: " << hash;
    EXPECT_TRUE(comprueba(hash, "Secreta1")) << hash;
    EXPECT_FALSE(comprueba(hash, "Secreta2")) << hash;
    EXPECT_EQ(C_clave::iteraciones(hash), 1000u);
  }
  char hash[C_clave::kLenHash];
  ASSERT_TRUE(C_clave::calcula("k", 1, C_clave::kIteraciones, hash, sizeof hash));
  EXPECT_EQ(C_clave::iteraciones(hash), C_clave::kIteraciones);
  EXPECT_LT(std::strlen(hash), C_clave::kLenHash);
  // What cannot be made leaves an empty text.
  char corto[40];
  EXPECT_FALSE(C_clave::calcula("k", 1, 1000, corto, sizeof corto));
  EXPECT_STREQ(corto, "");
  EXPECT_FALSE(C_clave::calcula("k", 1, 0, hash, sizeof hash));
  EXPECT_FALSE(C_clave::calcula("k", 1, C_clave::kMaxIteraciones + 1, hash, sizeof hash));
  EXPECT_STREQ(hash, "");
}
