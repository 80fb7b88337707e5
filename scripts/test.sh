#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, tests against the real PostgreSQL,
# RabbitMQ and S3 store (started here), end-to-end tests, and the fuzz targets for a bounded time.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -R '^models\.'
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${VOSTREL_JOBS:-$(nproc)}"
BUILD="${VOSTREL_BUILD_DIR:-build/test}"

bash scripts/install-deps.sh
bash scripts/services.sh start
eval "$(bash scripts/services.sh env)"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVOSTREL_SANITIZE=ON -DVOSTREL_WERROR=ON -DVOSTREL_BENCH=ON
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export VOSTREL_BUILD_DIR="$PWD/$BUILD"
mkdir -p test-artifacts
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@" || status=$?

if [ $# -eq 0 ] && [ "${VOSTREL_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh || status=1
fi
exit $status
