#!/usr/bin/env bash
# Builds vostrel-server and runs it in standalone mode on the local PostgreSQL, RabbitMQ and S3 store.
#   scripts/run-standalone.sh [extra vostrel-server standalone options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${VOSTREL_BUILD_DIR:-build/release}"
bash scripts/install-deps.sh
bash scripts/services.sh start
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target vostrel-server -j "${VOSTREL_JOBS:-$(nproc)}"
[ -f vostrel.toml ] || cp config/vostrel.example.toml vostrel.toml 2>/dev/null || true
exec "$BUILD/server/vostrel-server" standalone "$@"
