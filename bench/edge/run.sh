#!/usr/bin/env bash
# The router's edge under load, with wrk over TLS, in front of a `vostrel-server api` of its own
# (fresh database on the local services, dropped afterwards):
#   1. GET /api/v1/users/me with a bearer token, straight to the API and through the edge: requests
#      per second, p50 and p99 at 16 and 64 concurrent connections (the cost of the hop);
#   2. a 64 KiB web UI file and the client configuration document from the edge at 64 connections;
#   3. the router's peak resident memory over all runs.
#   bench/edge/run.sh <e2e_api_launcher> <vostrel-server> [seconds per run]
# Use an optimised build without sanitizers (RelWithDebInfo) for numbers worth comparing; both
# processes log at INFO (one line per request), as deployed.
set -euo pipefail
server="$(realpath "$2")"
seconds="${3:-10}"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/under_api.sh"

api="$VOSTREL_E2E_API_URL"
auth=(-H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN")
work="$(mktemp -d)"
router_pid=""
trap '[ -n "$router_pid" ] && kill "$router_pid" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n}'; }
field() { awk -v k="$1" '$1==k{print $2}' "$2"; }
non2xx() { awk '/Non-2xx or 3xx responses/{print $NF; f=1} END{if(!f) print 0}' "$1"; }

cp "$here/../../tests/router/router.toml" "$work/vostrel.toml"
mkdir -p "$work/webui"
echo '<!doctype html><title>bench</title>' > "$work/webui/index.html"
head -c 65536 /dev/urandom > "$work/webui/app.js"
http_port="$(free_port)"
https_port="$(free_port)"
api_authority="${api#https://}"
(cd "$work" && exec "$server" router --api-host "$api_authority" --subscribe-host 127.0.0.1:1 \
  --voice-host 127.0.0.1:1 --video-host 127.0.0.1:1 --http-bind "127.0.0.1:$http_port" \
  --https-bind "127.0.0.1:$https_port" > "$work/router.log" 2>&1) &
router_pid=$!
edge="https://127.0.0.1:$https_port"
for _ in $(seq 1 100); do
  curl -skf "$edge/client-config.json" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -skf "${auth[@]}" "$edge/api/v1/users/me" >/dev/null || { echo "the edge did not forward" >&2; cat "$work/router.log" >&2; exit 1; }

run() {
  local label="$1" conns="$2" url="$3"
  shift 3
  local out="$work/out"
  wrk -t4 -c"$conns" -d"${seconds}s" --latency "$@" "$url" > "$out"
  if [ "$(non2xx "$out")" != 0 ]; then
    echo "$label: $(non2xx "$out") answers were not 2xx" >&2
    cat "$out" >&2
    exit 1
  fi
  printf '%-34s %6s %10s %9s %9s\n' "$label" "$conns" "$(awk '/Requests\/sec/{print $2}' "$out")" \
    "$(to_ms "$(field 50% "$out")")" "$(to_ms "$(field 99% "$out")")"
}

echo "router pid $router_pid, ${seconds}s per run, $(nproc) cores"
printf '%-34s %6s %10s %9s %9s\n' request conns 'req/s' 'p50 ms' 'p99 ms'
# Warm both pools (the API's and the edge's upstream connections) first.
wrk -t4 -c64 -d3s "${auth[@]}" "$edge/api/v1/users/me" >/dev/null
for conns in 16 64; do
  run "GET /api/v1/users/me (direct)" "$conns" "$api/api/v1/users/me" "${auth[@]}"
  run "GET /api/v1/users/me (edge)" "$conns" "$edge/api/v1/users/me" "${auth[@]}"
done
run "GET /app.js 64 KiB (edge)" 64 "$edge/app.js"
run "GET /client-config.json (edge)" 64 "$edge/client-config.json"
echo "router peak resident memory: $(( $(awk '$1=="VmHWM:"{print $2}' "/proc/$router_pid/status") / 1024 )) MiB"
