#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (-Wthread-safety on, as in every clang
# build) into build-fuzz and runs each for
# FUZZ_SECONDS (default 60) from its corpus in fuzz/corpus/<target>/ (new inputs go to a
# scratch directory, never into the repository). Installs clang and its sanitizer runtimes
# when missing; skips, saying why, where the compiler has no libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
segundos=${FUZZ_SECONDS:-60}
prueba=$(mktemp -d)
trap 'rm -rf "$prueba"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$prueba/f.cpp"
if ! clang++-14 -fsanitize=fuzzer,address "$prueba/f.cpp" -o "$prueba/f" 2>"$prueba/err"; then
  echo "ci-fuzz: omitido: clang++-14 no enlaza libFuzzer: $(head -1 "$prueba/err")"
  exit 0
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRONDEL_FUZZ=ON -DBRONDEL_TESTS=OFF -DBRONDEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "${JOBS:-$(nproc)}"
# The targets share the machine two at a time, so that two cores stay busy.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
corre() {
  local t=$1
  mkdir -p "$prueba/$t"
  if build-fuzz/bin/fuzz_"$t" -max_total_time="$segundos" -timeout=60 -rss_limit_mb=2048 \
       -artifact_prefix="build-fuzz/fallo-$t-" "$prueba/$t" "fuzz/corpus/$t" \
       >"build-fuzz/fuzz-$t.log" 2>&1; then
    echo "ci-fuzz: $t: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "build-fuzz/fuzz-$t.log" | tail -1)"
  else
    echo "ci-fuzz: $t FALLA"; tail -40 "build-fuzz/fuzz-$t.log"; return 1
  fi
}
fallos=0
corre despacho & a=$!; corre framing & b=$!
wait $a || fallos=1; wait $b || fallos=1
corre receptor & a=$!; corre rutas & b=$!
wait $a || fallos=1; wait $b || fallos=1
corre cabecera & a=$!; corre cliente & b=$!
wait $a || fallos=1; wait $b || fallos=1
corre extcliente & a=$!; corre tls & b=$!
wait $a || fallos=1; wait $b || fallos=1
exit $fallos
