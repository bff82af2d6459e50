// The client's glob patterns: '?' and '*' (within a path component where a separator is
// given, "**" across components), matched in time linear in the text for any pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Configuracion.h"
#include "Patron.h"

namespace {

TEST(PatronTest, MatchesTheWholeTextAsShellPatternsDo) {
  struct Caso {
    std::string patron, texto;
    bool encaja;
  };
  const std::string a32(32, 'a'), a40(40, 'a');
  const std::vector<Caso> casos = {
      // clang-format off
      {"", "", true}, {"", "a", false}, {"*", "", true}, {"*", "cualquier.cosa", true},
      {"?", "", false}, {"?", "x", true}, {"??", "x", false},
      {"demo", "demo", true}, {"demo", "demos", false}, {"demo", "dem", false},
      {"*.example.org", "srv.example.org", true}, {"*.example.org", "example.org", false},
      {"srv?", "srv1", true}, {"s*v*1", "srv1", true}, {"s*v*1", "srv12", false},
      {"*a*b", "aaab", true}, {"*a*b", "aaaba", false}, {"a*a*a", "aaa", true},
      {"**", "a/b", true}, {"*?*", "", false},
      // the patterns that took seconds with backtracking
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", a32, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", a40, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", a40 + "b", true},
      {std::string(2000, '*') + "b", std::string(100000, 'a'), false},
      // clang-format on
  };
  for (const Caso& c : casos)
    EXPECT_EQ(patron::encaja(c.patron, c.texto), c.encaja) << c.patron << " / " << c.texto;
}

// With a separator, as paths are matched: '*' and '?' stay within one component, "**" takes
// any number of them.
TEST(PatronTest, WithASeparatorOnlyDoubleStarsCrossIt) {
  struct Caso {
    std::string patron, texto;
    bool encaja;
  };
  const std::vector<Caso> casos = {
      // clang-format off
      {"*.txt", "a.txt", true}, {"*.txt", "d/a.txt", false}, {"*/*.txt", "d/a.txt", true},
      {"**.txt", "d/e/a.txt", true}, {"**/a.txt", "d/e/a.txt", true}, {"**/a.txt", "a.txt", false},
      {"d/**", "d/e/f", true}, {"d/**", "e/f", false}, {"d?e", "d/e", false}, {"d?e", "dxe", true},
      {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/b", false}, {"a/*/b", "a/x/y/b", false},
      {std::string(40, '*') + "/b", std::string(60000, 'a') + "/c", false},
      // clang-format on
  };
  for (const Caso& c : casos)
    EXPECT_EQ(patron::encaja(c.patron, c.texto, '/'), c.encaja) << c.patron << " / " << c.texto;
}

// A configuration file's Host line with the pattern that made a lookup take seconds.
TEST(PatronTest, AHostPatternOfTheConfigurationFileIsMatchedInLinearTime) {
  Configuracion c;
  std::string error;
  ASSERT_TRUE(
      c.lee("Host *a*a*a*a*a*a*a*a*a*a*a*a*b\n    Port 7001\nHost *\n    Port 7002\n", &error))
      << error;
  EXPECT_EQ(c.para(std::string(64, 'a')).puerto, 7002);
  EXPECT_EQ(c.para(std::string(64, 'a') + "b").puerto, 7001);
}

}   // namespace
