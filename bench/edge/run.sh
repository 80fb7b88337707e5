#!/usr/bin/env bash
# The edge under load, with wrk over TLS, in both edge modes, on the local services (fresh
# database of the launcher's `vostrel-server api`, dropped afterwards):
#   router      in front of the launcher's API process;
#   standalone  its edge in front of its own in-process API service (on a loopback port it
#               chooses), on the launcher's database and keys.
# For each: GET /api/v1/users/me with a bearer token, straight to the API and through the edge, at
# 16 and 64 concurrent connections: requests per second, p50 and p99, the edge process's CPU time
# per request, and the p99 the API hop adds (edge minus straight); then a 64 KiB web UI file and
# the client configuration document from the edge at 64 connections; and the edge process's peak
# resident memory. In the router only the router's CPU time is counted (the API is another
# process); in standalone the one process serves both, so the hop's CPU cost is the difference.
#   bench/edge/run.sh <e2e_api_launcher> <vostrel-server> [seconds per run]
# Use an optimised build without sanitizers (Release or RelWithDebInfo) for numbers worth
# comparing; the processes log at INFO (one line per request), as deployed. Beside the router,
# nginx (bench/support/nginx.sh) proxies the same requests to the same API with proxy_pass over
# kept-alive TLS connections: its CPU time per proxied request is the router's yardstick.
# With VOSTREL_BENCH_SERVER_CPUS set (a taskset list such as "2-4") the API, the edge and nginx run
# on those CPUs, and wrk on VOSTREL_BENCH_LOAD_CPUS when that is set too.
set -euo pipefail
server="$(realpath "$2")"
seconds="${3:-10}"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/under_api.sh"
source "$here/../support/nginx.sh"
load=()
[ -n "${VOSTREL_BENCH_LOAD_CPUS:-}" ] && load=(taskset -c "$VOSTREL_BENCH_LOAD_CPUS")

api="$VOSTREL_E2E_API_URL"
auth=(-H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN")
work="$(mktemp -d)"
edge_pid=""
trap '[ -n "$edge_pid" ] && kill "$edge_pid" 2>/dev/null; stop_nginx; rm -rf "$work"' EXIT

to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n}'; }
field() { awk -v k="$1" '$1==k{print $2}' "$2"; }
non2xx() { awk '/Non-2xx or 3xx responses/{print $NF; f=1} END{if(!f) print 0}' "$1"; }
# User plus system CPU time of the measured process, in clock ticks (the name field holds no
# blank): the edge's, or nginx's master and workers while nginx is measured.
cpu_ticks() { if [ -n "$nginx_pid" ]; then nginx_ticks; else awk '{print $14 + $15}' "/proc/$edge_pid/stat"; fi; }
ticks_per_second="$(getconf CLK_TCK)"

mkdir -p "$work/webui"
echo '<!doctype html><title>bench</title>' > "$work/webui/index.html"
head -c 65536 /dev/urandom > "$work/webui/app.js"

# Starts `vostrel-server <args>` in the working directory $work/<mode> (which holds its
# vostrel.toml) on fresh ports and waits until its edge forwards to the API.
start_edge() {
  local mode="$1"
  shift
  local dir="$work/$mode"
  cp -r "$work/webui" "$dir/webui"
  local http_port https_port
  http_port="$(free_port)"
  https_port="$(free_port)"
  (cd "$dir" && exec "$server" "$mode" "$@" --http-bind "127.0.0.1:$http_port" \
    --https-bind "127.0.0.1:$https_port" > "$dir/out.log" 2>&1) &
  edge_pid=$!
  edge="https://127.0.0.1:$https_port"
  for _ in $(seq 1 300); do
    curl -skf "${auth[@]}" "$edge/api/v1/users/me" >/dev/null 2>&1 && return 0
    kill -0 "$edge_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the $mode edge did not forward" >&2
  cat "$dir/out.log" >&2
  exit 1
}

stop_edge() {
  echo "$1 peak resident memory: $(( $(awk '$1=="VmHWM:"{print $2}' "/proc/$edge_pid/status") / 1024 )) MiB"
  kill "$edge_pid"
  wait "$edge_pid" 2>/dev/null || true
  edge_pid=""
}

# run <label> <conns> <url> [wrk options...]: one wrk run; sets p99 (ms) and cpu (the edge
# process's CPU time per request in microseconds) and prints a row ("-" for CPU time that is not
# the edge process's, when count_cpu is 0).
p99=""
cpu=""
count_cpu=1
router_cpu=()
run() {
  local label="$1" conns="$2" url="$3"
  shift 3
  local out="$work/out" before after requests
  before="$(cpu_ticks)"
  "${load[@]}" wrk -t4 -c"$conns" -d"${seconds}s" --latency "$@" "$url" > "$out"
  after="$(cpu_ticks)"
  if [ "$(non2xx "$out")" != 0 ]; then
    echo "$label: $(non2xx "$out") answers were not 2xx" >&2
    cat "$out" >&2
    exit 1
  fi
  requests="$(awk '/requests in/{print $1}' "$out")"
  p99="$(to_ms "$(field 99% "$out")")"
  cpu="$(awk -v t="$((after - before))" -v hz="$ticks_per_second" -v n="$requests" 'BEGIN{printf "%.1f", t * 1e6 / hz / n}')"
  printf '%-34s %6s %10s %9s %9s %12s\n' "$label" "$conns" "$(awk '/Requests\/sec/{print $2}' "$out")" \
    "$(to_ms "$(field 50% "$out")")" "$p99" "$([ "$count_cpu" = 1 ] && echo "$cpu" || echo -)"
}

# The API straight and through the edge at 16 and 64 connections, the added p99, static files.
measure() {
  local mode="$1" direct="$2"
  echo
  echo "== $mode (edge pid $edge_pid), ${seconds}s per run, $(nproc) cores"
  printf '%-34s %6s %10s %9s %9s %12s\n' request conns 'req/s' 'p50 ms' 'p99 ms' "cpu us/req"
  # Warm both pools (the API's and the edge's upstream connections) first.
  "${load[@]}" wrk -t4 -c64 -d3s "${auth[@]}" "$edge/api/v1/users/me" >/dev/null
  local added=() cpu_use=()
  for conns in 16 64; do
    [ "$mode" = standalone ] || count_cpu=0
    run "GET /api/v1/users/me (direct)" "$conns" "$direct/api/v1/users/me" "${auth[@]}"
    count_cpu=1
    local straight="$p99" straight_cpu="$cpu"
    run "GET /api/v1/users/me (edge)" "$conns" "$edge/api/v1/users/me" "${auth[@]}"
    added+=("$(awk -v a="$p99" -v b="$straight" 'BEGIN{printf "%+.2f", a - b}') ms at $conns;")
    if [ "$mode" = standalone ]; then
      cpu_use+=("$cpu us at $conns (the hop: $(awk -v a="$cpu" -v b="$straight_cpu" 'BEGIN{printf "%+.1f", a - b}') us);")
    else
      cpu_use+=("$cpu us at $conns;")
      router_cpu+=("$cpu")
    fi
  done
  run "GET /app.js 64 KiB (edge)" 64 "$edge/app.js"
  run "GET /client-config.json (edge)" 64 "$edge/client-config.json"
  echo "$mode: p99 added by the API hop: ${added[*]}"
  echo "$mode: process CPU time per proxied request: ${cpu_use[*]}"
}

mkdir -p "$work/router"
cp "$here/../../tests/router/router.toml" "$work/router/vostrel.toml"
start_edge router --api-host "${api#https://}" --subscribe-host 127.0.0.1:1 --voice-host 127.0.0.1:1 \
  --video-host 127.0.0.1:1
measure router "$api"
stop_edge router

# nginx's proxy_pass in the router's place: same certificate, same API, upstream connections
# kept alive over TLS as the router keeps its own.
api_dir="$(readlink "/proc/$VOSTREL_E2E_API_PID/cwd")"
nginx_port="$(free_port)"
start_nginx "$work/nginx" "$(proxy_block "$nginx_port" "$api_dir" "${api#https://}")"
edge="https://127.0.0.1:$nginx_port"
curl -skf "${auth[@]}" "$edge/api/v1/users/me" >/dev/null || { echo "nginx does not forward to the API" >&2; exit 1; }
echo
echo "== nginx proxy_pass (pid $nginx_pid) in the router's place"
printf '%-34s %6s %10s %9s %9s %12s\n' request conns 'req/s' 'p50 ms' 'p99 ms' "cpu us/req"
"${load[@]}" wrk -t4 -c64 -d3s "${auth[@]}" "$edge/api/v1/users/me" >/dev/null
nginx_cpu=()
for conns in 16 64; do
  run "GET /api/v1/users/me (nginx)" "$conns" "$edge/api/v1/users/me" "${auth[@]}"
  nginx_cpu+=("$cpu")
done
stop_nginx
echo "router against nginx, CPU per proxied request: 16 conns ${router_cpu[0]} / ${nginx_cpu[0]} us" \
  "($(awk -v a="${router_cpu[0]}" -v b="${nginx_cpu[0]}" 'BEGIN{printf "%.2f", a / b}')x)," \
  "64 conns ${router_cpu[1]} / ${nginx_cpu[1]} us ($(awk -v a="${router_cpu[1]}" -v b="${nginx_cpu[1]}" 'BEGIN{printf "%.2f", a / b}')x)"

# Standalone shares the launcher's database, keys and store, with instance queues of its own.
mkdir -p "$work/standalone"
{
  cat "/proc/$VOSTREL_E2E_API_PID/cwd/vostrel.toml"
  for section in subscribe voice video; do printf '\n[%s]\ninstance_id = "bench-edge-%s"\n' "$section" "$$"; done
} > "$work/standalone/vostrel.toml"
start_edge standalone
# The API service's port is the one the process chose: its readiness line names it.
standalone_api="$(sed -n 's/.*API server ready api_authority=\([0-9.:]*\).*/\1/p' "$work/standalone/out.log" | head -n 1)"
measure standalone "https://$standalone_api"
stop_edge standalone
