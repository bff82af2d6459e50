// Glob patterns of names and paths, and a mirror's filter of --exclude and --include rules.
#include <gtest/gtest.h>

#include <string>

#include "Patron.h"

namespace {

TEST(PatronTest, MatchesNamesAndPathsAsTheShellAndRsyncDo) {
  struct Caso {
    const char* patron;
    Patron::Forma forma;
    const char* texto;
    bool coincide;
  } casos[] = {
      {"*.tmp", Patron::kRuta, "a.tmp", true},
      {"*.tmp", Patron::kRuta, ".tmp", true},
      {"*.tmp", Patron::kRuta, "a/b.tmp", false},   // '*' stays within a name
      {"a?c", Patron::kRuta, "abc", true},
      {"a?c", Patron::kRuta, "a/c", false},
      {"**.tmp", Patron::kRuta, "a/b.tmp", true},
      {"**/cache", Patron::kRuta, "cache", true},   // no directory at all
      {"**/cache", Patron::kRuta, "a/b/cache", true},
      {"**/cache", Patron::kRuta, "xcache", false},
      {"a/**/z", Patron::kRuta, "a/z", true},
      {"a/**/z", Patron::kRuta, "a/b/c/z", true},
      {"a/**/z", Patron::kRuta, "a/bz", false},
      {"a/**", Patron::kRuta, "a/b/c", true},
      {"", Patron::kRuta, "", true},
      {"", Patron::kRuta, "a", false},
      {"abc", Patron::kRuta, "ab", false},
      {"*.example.com", Patron::kNombre, "a.b.example.com", true},
      {"*.example.com", Patron::kNombre, "example.com", false},
      {"h?st", Patron::kNombre, "host", true},
      {"*", Patron::kNombre, "a/b", true},   // nothing stops at '/' in a name
  };
  for (const Caso& c : casos)
    EXPECT_EQ(Patron(c.patron, c.forma).coincide(c.texto), c.coincide)
        << c.patron << " ~ " << c.texto;
}

// A pattern and a text that make a backtracking matcher take exponential time are answered
// here at once (the suite's time bound would catch it otherwise).
TEST(PatronTest, PathologicalPatternsAreAnsweredWithoutBacktracking) {
  std::string patron, texto(4000, 'a');
  for (int i = 0; i < 40; ++i) patron += "*a";
  patron += "b";
  EXPECT_FALSE(Patron(patron, Patron::kRuta).coincide(texto));
  EXPECT_FALSE(Patron(patron, Patron::kNombre).coincide(texto));
  EXPECT_TRUE(Patron(patron, Patron::kNombre).coincide(texto + "b"));
  std::string dobles;
  for (int i = 0; i < 40; ++i) dobles += "**/a";
  EXPECT_FALSE(Patron(dobles + "/b", Patron::kRuta).coincide(std::string(2000, 'a')));
}

TEST(FiltroTest, TheFirstRuleThatMatchesDecides) {
  Filtro f;
  f.agrega(true, "keep.tmp");
  f.agrega(false, "*.tmp");
  f.agrega(false, "cache/");
  f.agrega(false, "/top.txt");
  f.agrega(false, "docs/*.bak");
  struct Caso {
    const char* ruta;
    bool directorio;
    bool excluido;
  } casos[] = {
      {"a.tmp", false, true},         {"x/y/a.tmp", false, true},   // a name anywhere
      {"x/keep.tmp", false, false},   {"cache", true, true},       {"x/cache", true, true},
      {"cache", false, false},    // a trailing '/' matches directories only
      {"top.txt", false, true},   // anchored at the top
      {"x/top.txt", false, false},    {"docs/a.bak", false, true}, {"x/docs/a.bak", false, false},
      {"docs/a/b.bak", false, false}, {"other.txt", false, false},
  };
  for (const Caso& c : casos) EXPECT_EQ(f.excluye(c.ruta, c.directorio), c.excluido) << c.ruta;
}

}   // namespace
