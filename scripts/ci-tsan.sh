#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer (clang, which also checks the locking annotations:
# -Wthread-safety, see cmake/warnings.cmake) into build-tsan and runs the tests that use
# threads: the listening server, the transfer engine, the connection process, the client,
# the batch downloader and the shared user providers (brondel.db's and PostgreSQL's).
# Installs clang when missing; skips, saying why, where the compiler has no ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
prueba=$(mktemp -d)
trap 'rm -rf "$prueba"' EXIT
echo 'int main() { return 0; }' > "$prueba/t.cpp"
if ! clang++-14 -fsanitize=thread "$prueba/t.cpp" -o "$prueba/t" 2>"$prueba/err"; then
  echo "ci-tsan: omitido: clang++-14 no enlaza ThreadSanitizer: $(head -1 "$prueba/err")"
  exit 0
fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRONDEL_TSAN=ON -DBRONDEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "${JOBS:-$(nproc)}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -j "${JOBS:-$(nproc)}" --output-on-failure --timeout 600 \
  -R '^(CsockSvThread|DataTransfer|BrondelManager|BrondelClient|DescargadorFiles|BrondelFiller|UsuariosPg|Extensiones|Parejas/Extensiones|Tls)'
