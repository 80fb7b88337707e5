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
if [ ! -f vostrel.toml ]; then
  # The example with a signing key of its own in place of the placeholder; it holds secrets, so 0600.
  (umask 077
   KEY="$(openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256)" awk '
     index($0, "REPLACE_WITH_P256_PRIVATE_KEY_PEM") { print "primary = \"\"\"" ENVIRON["KEY"] "\"\"\""; next }
     { print }' config/vostrel.example.toml > vostrel.toml)
fi
exec "$BUILD/server/vostrel-server" standalone "$@"
