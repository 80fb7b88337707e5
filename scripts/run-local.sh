#!/usr/bin/env bash
# Builds vostrel-server and runs what the all-in-one deployment consists of today on the local
# PostgreSQL, RabbitMQ and S3 store: the API service on 127.0.0.1:4442 and the router's edge in
# front of it (HTTP redirect on 8080, HTTPS and WebTransport on 8443). The real-time services are
# not built yet, so the router's WebTransport sessions find no backend.
#   scripts/run-local.sh [extra vostrel-server router options...]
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
SERVER="$BUILD/server/vostrel-server"
"$SERVER" api --bind 127.0.0.1:4442 &
api=$!
trap 'kill "$api" 2>/dev/null || true' EXIT
# The router contacts no upstream at start; wait for the API so the first requests do not fail.
for _ in $(seq 1 600); do
  if (exec 3<>/dev/tcp/127.0.0.1/4442) 2>/dev/null; then break; fi
  kill -0 "$api" 2>/dev/null || { echo "the API service ended during its start" >&2; exit 1; }
  sleep 0.1
done
"$SERVER" router --api-host 127.0.0.1:4442 --subscribe-host 127.0.0.1:4443 --voice-host 127.0.0.1:4444 \
  --video-host 127.0.0.1:4445 "$@"
