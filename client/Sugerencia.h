// The closest valid word to a mistyped one, for "did you mean" in brondel's messages.
#ifndef BRONDEL_SUGERENCIA_H
#define BRONDEL_SUGERENCIA_H

#include <string>
#include <vector>

// Edits (insert, delete, replace one character, or swap two neighbours) from a to b.
int distancia(const std::string& a, const std::string& b);
// The candidate closest to palabra, when it is close enough to be what was meant (at most
// a third of its length in edits, at least one, at most three); "" otherwise. Ties go to
// the first candidate.
std::string masCercano(const std::string& palabra, const std::vector<std::string>& candidatos);

#endif
