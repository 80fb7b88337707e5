#!/usr/bin/env bash
# Hostile clients against `vostrel-server standalone` on the local services (the launcher's
# database, keys and store; instance queues of its own): 2,000 silent and 1,000 oversize
# unauthenticated WebTransport sessions (each announcing a 1 MiB message and sending 256 KiB) and
# 100 silent TLS connections at once, with the server's resident memory before, at the peak and
# after they are gone. Passes when the peak stays under 300 MiB above the baseline and the memory
# comes back within 10 % of it.
#   bench/hostile/run.sh <e2e_api_launcher> <vostrel-server> <bench_unauthenticated_load> [deadline ms]
# The authentication deadline is raised to 15 s (the argument) so that all sessions are open at
# the peak; the sessions come from 16 loopback addresses, under the per-address cap. Use an
# optimised build without sanitizers (Release or RelWithDebInfo).
set -euo pipefail
server="$(realpath "$2")"
load="$(realpath "$3")"
deadline="${4:-15000}"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/under_api.sh"

work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

if curl -sk -o /dev/null https://127.0.0.1:4442/ 2>/dev/null; then
  echo "127.0.0.1:4442 is taken: standalone's API service cannot listen there" >&2
  exit 1
fi
{
  cat "/proc/$VOSTREL_E2E_API_PID/cwd/vostrel.toml"
  for section in subscribe voice video; do printf '\n[%s]\ninstance_id = "bench-hostile-%s"\n' "$section" "$$"; done
  printf '\n[webtransport]\nauthentication_timeout_ms = %s\n' "$deadline"
} > "$work/vostrel.toml"
https_port="$(free_port)"
(cd "$work" && exec "$server" standalone -c vostrel.toml --http-bind "127.0.0.1:$(free_port)" \
  --https-bind "127.0.0.1:$https_port" > "$work/out.log" 2>&1) &
pid=$!
for _ in $(seq 1 300); do
  grep -q "WebTransport listener started (server dispatch)" "$work/out.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "WebTransport listener started (server dispatch)" "$work/out.log"; then
  echo "standalone did not start" >&2
  cat "$work/out.log" >&2
  exit 1
fi
sleep 2  # the start-up's own allocations settle
status=0
"$load" --port "$https_port" --pid "$pid" --silent 2000 --oversize 1000 --tls 100 --sources 16 --settle-seconds 20 \
  || status=$?
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
exit $status
