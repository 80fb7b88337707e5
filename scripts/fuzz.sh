#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (VOSTREL_FUZZ_SECONDS).
#   scripts/fuzz.sh [build|run]     both by default; scripts/test.sh builds while the tests run
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${VOSTREL_FUZZ_BUILD_DIR:-build/fuzz}"
JOBS="${VOSTREL_JOBS:-$(nproc)}"
if [ "${1:-build}" = build ]; then
  # -O1 with line tables rather than -O2 -g: the same instrumentation, reports that still name file
  # and line, and a shorter compile (it runs beside the tests on a two-core CI machine).
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DVOSTREL_FUZZ=ON -DVOSTREL_BENCH=OFF -DVOSTREL_FUZZ_SECONDS="${VOSTREL_FUZZ_SECONDS:-30}" >/dev/null
  cmake --build "$BUILD" --target fuzzers -j "$JOBS"
fi
if [ "${1:-run}" = run ]; then
  ctest --test-dir "$BUILD" -L fuzz --output-on-failure -j "$JOBS"
fi
