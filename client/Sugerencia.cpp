/*
 * Scores a mistyped word against a list by edit distance and gives back the first nearest entry
 * within a limit set by the word's length.
 */
#include "Sugerencia.h"

#include <algorithm>

int distancia(const std::string& a, const std::string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      int cambio = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cambio});
      // Swapped neighbours cost one edit, not two: "gte" is 1 from "get".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

std::string masCercano(const std::string& palabra, const std::vector<std::string>& candidatos) {
  // Two letters give 0, raised to 1; seven give 2; nine or more give 3.
  int limite = std::max(1, std::min(3, static_cast<int>(palabra.size()) / 3));
  std::string mejor;
  int menor = limite + 1;
  for (const std::string& c : candidatos) {
    int d = distancia(palabra, c);
    if (d < menor) {
      menor = d;
      mejor = c;
    }
  }
  return mejor;
}
