#!/usr/bin/env bash
# Builds vostrel-server and runs what the all-in-one deployment consists of today on the local
# PostgreSQL, RabbitMQ and S3 store: the API service on 127.0.0.1:4442, the event subscription
# service on UDP 4443 and the router's edge in front of them (HTTP redirect on 8080, HTTPS and
# WebTransport on 8443). The voice and video services are not built yet, so the router's voice,
# video and screenshare sessions find no backend. A first run writes
# vostrel.toml with secrets of its own (scripts/new-config.sh); every run prints how to sign in.
#   scripts/run-local.sh [extra vostrel-server router options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${VOSTREL_BUILD_DIR:-build/release}"
bash scripts/install-deps.sh
bash scripts/services.sh start
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target vostrel-server -j "${VOSTREL_JOBS:-$(nproc)}"
bash scripts/new-config.sh vostrel.toml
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
# The API has migrated the schema by now; the event service uses it.
"$SERVER" subscribe --bind 127.0.0.1:4443 &
subscribe=$!
trap 'kill "$api" "$subscribe" 2>/dev/null || true' EXIT
# How to get in: the seeded accounts' password (from the environment or vostrel.toml; it applies
# to accounts created on first start) and the certificate the browser is shown.
PASSWORD="${VOSTREL_AUTH__BOOTSTRAP_PASSWORD:-$(sed -n 's/^bootstrap_password = "\(.*\)"$/\1/p' vostrel.toml | head -n 1)}"
DIGEST="$(openssl x509 -in tls/dev/fullchain.pem -outform der 2>/dev/null | sha256sum | cut -c1-64 |
  sed 's/../&:/g; s/:$//')" || true
cat <<EOF

  Vostrel is running on this machine.
    Open:        https://127.0.0.1:8443/api/docs  (the API and its documentation)
    Sign in as:  admin, moderator or user
    Password:    ${PASSWORD:-"(none in vostrel.toml: the built-in default)"}
                 (the one in force when the accounts were first created on this database)
    Certificate: self-signed, SHA-256 ${DIGEST:-unknown} (tls/dev/fullchain.pem)
  Stop with Ctrl-C.

EOF
"$SERVER" router --api-host 127.0.0.1:4442 --subscribe-host 127.0.0.1:4443 --voice-host 127.0.0.1:4444 \
  --video-host 127.0.0.1:4445 "$@"
