#!/usr/bin/env bash
# Builds vostrel-server and runs the whole system as one process, `vostrel-server standalone`, on
# the local PostgreSQL, RabbitMQ and S3 store: the API service on a loopback port of its own, the
# event subscription service, and the edge in front of them (HTTP redirect on 8080, HTTPS and
# WebTransport on 8443). A first run writes vostrel.toml with secrets of its own
# (scripts/new-config.sh); every run prints how to sign in.
#   scripts/run-local.sh [extra vostrel-server standalone options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${VOSTREL_BUILD_DIR:-build/release}"
bash scripts/install-deps.sh
bash scripts/services.sh start
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target vostrel-server -j "${VOSTREL_JOBS:-$(nproc)}"
bash scripts/new-config.sh vostrel.toml
SERVER="$BUILD/server/vostrel-server"
"$SERVER" standalone "$@" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
# The edge starts once the in-process API service accepts connections on its loopback port.
for _ in $(seq 1 600); do
  if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then break; fi
  kill -0 "$server" 2>/dev/null || { wait "$server"; exit $?; }
  sleep 0.1
done
# How to get in: the seeded accounts' password (from the environment or vostrel.toml; it applies
# to accounts created on first start) and the certificate the browser is shown.
PASSWORD="${VOSTREL_AUTH__BOOTSTRAP_PASSWORD:-$(sed -n 's/^bootstrap_password = "\(.*\)"$/\1/p' vostrel.toml | head -n 1)}"
DIGEST="$(openssl x509 -in tls/dev/fullchain.pem -outform der 2>/dev/null | sha256sum | cut -c1-64 |
  sed 's/../&:/g; s/:$//')" || true
cat <<EOF

  Vostrel is running on this machine.
    Open:        https://127.0.0.1:8443/api/docs  (the API and its documentation)
                 http://127.0.0.1:8080/  (redirects to https://127.0.0.1:8443/; the web UI is
                 served from webui/, the client configuration at /client-config.json)
    Real time:   WebTransport on UDP 8443, /streaming/v1/events (event subscription)
    Sign in as:  admin, moderator or user
    Password:    ${PASSWORD:-"(none in vostrel.toml: the built-in default)"}
                 (the one in force when the accounts were first created on this database)
    Certificate: self-signed, SHA-256 ${DIGEST:-unknown} (tls/dev/fullchain.pem)
  Stop with Ctrl-C.

EOF
wait "$server"
