// The parser of brondel's configuration file: what applies to a host, the order that
// decides between blocks, and the lines it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Configuracion.h"

namespace {

const char kEjemplo[] =
    "# servers\n"
    "Host demo prueba\n"
    "    HostName 127.0.0.1\n"
    "    Port 7072\n"
    "    User ana\n"
    "    KeyFile /claves/demo.key\n"
    "Host lejano\n"
    "\tHostName=srv.example.org   # a comment after a value\n"
    "\tConnectTimeout = 5\n"
    "Host *.example.org\n"
    "    User \"eva\"\n"
    "    Port 7099\n"
    "Host *\n"
    "    Retries 3\n"
    "    Timeout 45\n"
    "    Port 7071\n"
    "    User nadie\n";

TEST(ConfiguracionTest, EachHostGetsTheFirstValueOfEveryBlockThatMatchesIt) {
  Configuracion c;
  std::string error;
  ASSERT_TRUE(c.lee(kEjemplo, &error)) << error;
  struct Caso {
    const char* name;
    std::string host;
    std::string hostName;
    int puerto;
    std::string usuario;
    std::string clave;
    int reintentos;
    int esperaConexion;
    int espera;
  } casos[] = {
      {"alias", "demo", "127.0.0.1", 7072, "ana", "/claves/demo.key", 3, -1, 45},
      {"second alias of a line", "prueba", "127.0.0.1", 7072, "ana", "/claves/demo.key", 3, -1, 45},
      {"only the defaults", "otro", "", 7071, "nadie", "", 3, -1, 45},
      {"alias with key=value", "lejano", "srv.example.org", 7071, "nadie", "", 3, 5, 45},
      {"a pattern", "a.example.org", "", 7099, "eva", "", 3, -1, 45},
  };
  for (const Caso& k : casos) {
    AjustesHost a = c.para(k.host);
    EXPECT_EQ(a.hostName, k.hostName) << k.name;
    EXPECT_EQ(a.puerto, k.puerto) << k.name;
    EXPECT_EQ(a.usuario, k.usuario) << k.name;
    EXPECT_EQ(a.ficheroClave, k.clave) << k.name;
    EXPECT_EQ(a.reintentos, k.reintentos) << k.name;
    EXPECT_EQ(a.esperaConexion, k.esperaConexion) << k.name;
    EXPECT_EQ(a.espera, k.espera) << k.name;
  }
  EXPECT_EQ(c.alias(), (std::vector<std::string>{"demo", "prueba", "lejano"}));
}

TEST(ConfiguracionTest, LinesThatAreNotUnderstoodAreRefusedWithTheirNumber) {
  struct Caso {
    const char* name;
    std::string texto;
    std::string error;
  } casos[] = {
      {"unknown keyword", "Host a\n  Prot 7071\n", "line 2: unknown keyword 'Prot'"},
      {"no value", "Host a\nUser\n", "line 2: 'User' has no value"},
      {"port not a number", "Port siete\n", "line 1: Port must be a number"},
      {"port out of range", "Host a\n\n Port 70000\n", "line 3: Port must be a number"},
      {"negative retries", "Retries -1\n", "line 1: Retries must be"},
      {"zero timeout", "Timeout 0", "line 1: Timeout must be"},
      {"long user", "User " + std::string(32, 'u'), "line 1: User is longer"},
      {"empty host line", "Host\n", "line 1: 'Host' has no value"},
  };
  for (const Caso& k : casos) {
    Configuracion c;
    ASSERT_TRUE(c.lee("Host viejo\nPort 1\n", nullptr));
    std::string error;
    EXPECT_FALSE(c.lee(k.texto, &error)) << k.name;
    EXPECT_EQ(error.substr(0, k.error.size()), k.error) << k.name << ": " << error;
    EXPECT_EQ(c.para("viejo").puerto, 1) << k.name << ": a refused text keeps nothing";
  }
}

TEST(ConfiguracionTest, SettingsBeforeTheFirstHostApplyToEveryHostAndCommentsAndCrAreIgnored) {
  Configuracion c;
  std::string error;
  ASSERT_TRUE(c.lee("Timeout 9\r\n# Port 1\r\n\r\nHost x\r\n  Port 2\r\n", &error)) << error;
  EXPECT_EQ(c.para("x").espera, 9);
  EXPECT_EQ(c.para("x").puerto, 2);
  EXPECT_EQ(c.para("y").espera, 9);
  EXPECT_EQ(c.para("y").puerto, -1);
}

// A Host line with a pattern that backtracking takes seconds over (minutes at 64 letters) is
// matched at once, as any other.
TEST(ConfiguracionTest, AHostPatternIsMatchedWithoutBacktracking) {
  Configuracion c;
  std::string error;
  ASSERT_TRUE(
      c.lee("Host *a*a*a*a*a*a*a*a*a*a*a*a*b\n    Port 7001\nHost *\n    Port 7002\n", &error))
      << error;
  EXPECT_EQ(c.para(std::string(64, 'a')).puerto, 7002);
  EXPECT_EQ(c.para(std::string(64, 'a') + "b").puerto, 7001);
}

}   // namespace
