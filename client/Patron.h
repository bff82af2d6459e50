// Glob patterns of the client, for names and paths: the Host lines of the configuration file,
// and whatever else matches names against a pattern. Matched by one pass over the text that
// keeps every place of the pattern it may have reached (O(text x pattern) at worst, never
// exponential, whatever the stars).
#ifndef BRONDEL_PATRON_H
#define BRONDEL_PATRON_H

#include <string>

namespace patron {

// Whether the whole of texto matches patron: '?' is any one character, '*' any run of them
// (also none); every other character stands for itself, byte for byte. With separador (as
// '/' for paths), '?' and '*' never match it and "**" is any run that may cross it; without
// one (0), "**" is '*'.
bool encaja(const std::string& patron, const std::string& texto, char separador = '\0');

// Whether s has a character that encaja takes as a wildcard.
bool esPatron(const std::string& s);

}   // namespace patron

#endif
