#!/usr/bin/env bash
# User-space instructions and simulated cache misses per answer, the server's against nginx's,
# under valgrind's callgrind with its cache model (the figures do not move with the machine's
# load, as timed CPU does): the in-memory key set (`/.well-known/jwks.json`, nginx answering it
# with `return 200`, same certificate) over HTTP/1.1 and HTTP/2, `GET /api/v1/users/me` with a
# bearer token (the server alone), and the same request through the router against nginx's
# proxy_pass to the same API (the proxy alone counted; the API runs outside valgrind). Each
# process serves <requests> and then five times as many after the same warm-up, each over one
# connection; a row is the difference divided by the difference in requests, so start-up and
# warm-up cancel out.
#   bench/http/instructions.sh <e2e_api_launcher> [requests, 500]
# Everything runs on one CPU (VOSTREL_BENCH_SERVER_CPUS, default 0): the server with one worker,
# as nginx runs one process.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export VOSTREL_BENCH_SERVER_CPUS="${VOSTREL_BENCH_SERVER_CPUS:-0}"
source "$here/../support/under_api.sh"
source "$here/../support/nginx.sh"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }

small="${2:-500}"
large=$((small * 5))
pid="$VOSTREL_E2E_API_PID"
keys="$VOSTREL_E2E_API_URL/.well-known/jwks.json"
me="$VOSTREL_E2E_API_URL/api/v1/users/me"
work="$(mktemp -d)"
run_pid=""
trap '[ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; rm -rf "$work"' EXIT

curl -skf -H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN" "$me" >/dev/null ||
  { echo "GET $me refused the bearer token" >&2; exit 1; }
body="$(curl -skf "$keys")"
# The launcher's server is started again under valgrind, as it was: same directory, arguments
# and environment.
server_dir="$(readlink "/proc/$pid/cwd")"
mapfile -d '' server_cmd <"/proc/$pid/cmdline"
mapfile -d '' server_env <"/proc/$pid/environ"
kill -TERM "$pid"
# Gone once it is a zombie: the launcher reaps it only when this script ends.
while [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo Z)" != Z ]; do sleep 0.1; done

port="$(free_port)"
block="$(key_set_block "$port" "$server_dir" "$body")"
write_nginx_conf "$work/nginx" 1 "$block" single
peer_keys="https://127.0.0.1:$port/.well-known/jwks.json"

# callgrind's totals of a finished profile: "Ir I1mr D1mr" (D1mr: data read and write misses).
totals() {
  awk '/^events:/{for (i = 2; i <= NF; i++) col[$i] = i - 1}
       /^(summary|totals):/{print $(col["Ir"] + 1), $(col["I1mr"] + 1), $(col["D1mr"] + 1) + $(col["D1mw"] + 1); exit}' "$1"
}

# profile <out> <url> <h2load protocol flag> <requests> <header...> -- <command...>: runs the
# command under callgrind (started through $launch, empty or an `env` with the process's
# directory and settings) until it answers <url>, warms it up, sends the requests over one
# connection and ends it.
launch=()
profile() {
  local out="$1" url="$2" flag="$3" n="$4"
  shift 4
  local headers=()
  while [ "$1" != -- ]; do headers+=(-H "$1"); shift; done
  shift
  "${launch[@]}" "$(command -v valgrind)" --tool=callgrind --cache-sim=yes --callgrind-out-file="$out" "$@" \
    >"$out.log" 2>&1 &
  run_pid=$!
  for _ in $(seq 300); do
    curl -skf "${headers[@]}" "$url" >/dev/null 2>&1 && break
    kill -0 "$run_pid" 2>/dev/null || { echo "$* did not start under valgrind:" >&2; tail "$out.log" >&2; exit 1; }
    sleep 0.2
  done
  h2load "$flag" -n 300 -c 4 "${headers[@]}" "$url" >/dev/null
  local done_n
  done_n="$(h2load "$flag" -n "$n" -c 1 "${headers[@]}" "$url" | awk '/^requests:/{print $8}')"
  [ "$done_n" = "$n" ] || { echo "$url: $done_n of $n requests succeeded" >&2; exit 1; }
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  run_pid=""
}

ours() {  # ours <tag> <url> <flag> <header...>
  local tag="$1" url="$2" flag="$3"
  shift 3
  launch=(env -i -C "$server_dir" "${server_env[@]}")
  for n in "$small" "$large"; do profile "$work/$tag.$n" "$url" "$flag" "$n" "$@" -- "${server_cmd[@]}"; done
  launch=()
}
theirs() {  # theirs <tag> <flag>
  for n in "$small" "$large"; do
    profile "$work/$2.$n" "$peer_keys" "$1" "$n" -- nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
  done
}

# Per request: "Ir I1mr D1mr" from the two profiles of a tag.
per_request() {
  paste <(totals "$work/$1.$small" | tr ' ' '\n') <(totals "$work/$1.$large" | tr ' ' '\n') |
    awk -v n=$((large - small)) '{printf "%s%.0f", (NR > 1 ? " " : ""), ($2 - $1) / n}'
}

ours keys-h1 "$keys" --h1
ours keys-h2 "$keys" -m1
ours me-h1 "$me" --h1 "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN"
theirs --h1 nginx-h1
theirs -m1 nginx-h2

# The proxies' rows: the API itself again as it was, outside valgrind, and in front of it the
# router (with the tests' router settings) and then nginx.
env -i -C "$server_dir" "${server_env[@]}" "${server_cmd[@]}" >"$work/api.log" 2>&1 &
api_pid=$!
trap '[ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; kill "$api_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do curl -skf -H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN" "$me" >/dev/null 2>&1 && break; sleep 0.1; done
curl -skf -H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN" "$me" >/dev/null ||
  { echo "the API did not start again:" >&2; tail "$work/api.log" >&2; exit 1; }
api="${VOSTREL_E2E_API_URL#https://}"
mkdir -p "$work/router/webui"
cp "$here/../../tests/router/router.toml" "$work/router/vostrel.toml"
echo '<!doctype html><title>bench</title>' >"$work/router/webui/index.html"
router_port="$(free_port)"
router_plain_port="$(free_port)"
launch=(env -C "$work/router")
for n in "$small" "$large"; do
  profile "$work/edge.$n" "https://127.0.0.1:$router_port/api/v1/users/me" --h1 "$n" \
    "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN" -- "${server_cmd[0]}" router --api-host "$api" \
    --subscribe-host 127.0.0.1:1 --voice-host 127.0.0.1:1 --video-host 127.0.0.1:1 \
    --http-bind "127.0.0.1:$router_plain_port" \
    --https-bind "127.0.0.1:$router_port"
done
launch=()
write_nginx_conf "$work/nginx-proxy" 1 "$(proxy_block "$port" "$server_dir" "$api")" single
for n in "$small" "$large"; do
  profile "$work/nginx-edge.$n" "https://127.0.0.1:$port/api/v1/users/me" --h1 "$n" \
    "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN" -- nginx -p "$work/nginx-proxy" -c "$work/nginx-proxy/nginx.conf"
done

echo "per answer, over one connection ($small and $large requests): user-space instructions and"
echo "level-1 instruction and data cache misses (callgrind's model of this machine's caches)"
printf '%-22s %8s %6s %6s | %8s %6s %6s | %6s %6s\n' answer Ir I1mr D1mr 'nginx Ir' I1mr D1mr 'Ir x' 'I1mr x'
row() {
  local name="$1" a b
  read -r -a a <<<"$(per_request "$2")"
  if [ -n "${3:-}" ]; then
    read -r -a b <<<"$(per_request "$3")"
    printf '%-22s %8s %6s %6s | %8s %6s %6s | %6s %6s\n' "$name" "${a[@]}" "${b[@]}" \
      "$(awk -v a="${a[0]}" -v b="${b[0]}" 'BEGIN{printf "%.2f", a / b}')" \
      "$(awk -v a="${a[1]}" -v b="${b[1]}" 'BEGIN{printf "%.2f", a / b}')"
  else
    printf '%-22s %8s %6s %6s |\n' "$name" "${a[@]}"
  fi
}
row "key set, HTTP/1.1" keys-h1 nginx-h1
row "key set, HTTP/2" keys-h2 nginx-h2
row "/users/me, HTTP/1.1" me-h1
row "/users/me via the edge" edge nginx-edge
