#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, tests against the real PostgreSQL,
# RabbitMQ and S3 store (started here), end-to-end tests, and the fuzz targets for a bounded time.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -R '^models\.'
# VOSTREL_SANITIZE=thread builds with ThreadSanitizer instead (in build/tsan, no fuzzing); every
# process's reports, the servers' the e2e tests start included, go to test-artifacts/tsan/ and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${VOSTREL_JOBS:-$(nproc)}"
SANITIZE="${VOSTREL_SANITIZE:-ON}"
BENCH=ON
if [ "$SANITIZE" = thread ]; then
  BUILD="${VOSTREL_BUILD_DIR:-build/tsan}"
  BENCH=OFF  # built and run in the ASan build already
else
  BUILD="${VOSTREL_BUILD_DIR:-build/test}"
fi

bash scripts/install-deps.sh
bash scripts/services.sh start
eval "$(bash scripts/services.sh env)"

# The test executables build in batches (VOSTREL_UNITY): their shared headers compile once per batch.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVOSTREL_SANITIZE="$SANITIZE" -DVOSTREL_WERROR=ON -DVOSTREL_BENCH="$BENCH" -DVOSTREL_UNITY="${VOSTREL_UNITY:-ON}"
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export VOSTREL_BUILD_DIR="$PWD/$BUILD"
mkdir -p test-artifacts
if [ "$SANITIZE" = thread ]; then
  rm -rf test-artifacts/tsan && mkdir -p test-artifacts/tsan
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/test-artifacts/tsan/report"
fi
status=0
fuzz=0
if [ "$SANITIZE" != thread ] && [ $# -eq 0 ] && [ "${VOSTREL_SKIP_FUZZ:-0}" != 1 ]; then fuzz=1; fi
# The fuzz targets build while the tests run, below their priority: most tests wait on sockets.
if [ $fuzz = 1 ]; then
  nice -n 19 bash scripts/fuzz.sh build >test-artifacts/fuzz-build.log 2>&1 &
  fuzz_build=$!
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@" || status=$?

if [ "$SANITIZE" = thread ] && compgen -G 'test-artifacts/tsan/report.*' >/dev/null; then
  echo "ThreadSanitizer reports:" && grep -h '^SUMMARY' test-artifacts/tsan/report.* | sort | uniq -c
  status=1
fi
if [ $fuzz = 1 ]; then
  if wait "$fuzz_build"; then
    bash scripts/fuzz.sh run || status=1
  else
    cat test-artifacts/fuzz-build.log
    status=1
  fi
fi
exit $status
