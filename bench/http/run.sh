#!/usr/bin/env bash
# Requests per second, p50/p99 latency and the server's CPU time per request for a small
# in-memory JSON answer over TLS, at concurrency 1, 16 and 64: HTTP/1.1 with wrk, HTTP/2 with
# h2load (one stream per connection, then 10 per connection).
#   bench/http/run.sh <net_http_fixture> [seconds per run]     the HTTP test fixture's JSON route
#   bench/http/run.sh <e2e_api_launcher> [seconds per run]     `vostrel-server api`, its key set
#                                                              (logging at INFO, as deployed), beside
#                                                              nginx answering the same body with
#                                                              `return 200` (bench/support/nginx.sh)
# On a machine of 8 or more CPUs the server runs on CPUs 0-3 (so four workers) and the load
# generators on 4-7 (VOSTREL_BENCH_SERVER_CPUS and VOSTREL_BENCH_LOAD_CPUS change that; empty
# turns it off). Use an optimised build (RelWithDebInfo, no sanitizers) for numbers worth comparing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${2:-10}"
if [ "$(nproc)" -ge 8 ]; then
  export VOSTREL_BENCH_SERVER_CPUS="${VOSTREL_BENCH_SERVER_CPUS-0-3}"
  export VOSTREL_BENCH_LOAD_CPUS="${VOSTREL_BENCH_LOAD_CPUS-4-7}"
fi
load=()
[ -n "${VOSTREL_BENCH_LOAD_CPUS:-}" ] && load=(taskset -c "$VOSTREL_BENCH_LOAD_CPUS")

if [ "$(basename "$1")" = e2e_api_launcher ]; then
  source "$here/../support/under_api.sh"
  pid="$VOSTREL_E2E_API_PID"
  url="$VOSTREL_E2E_API_URL/.well-known/jwks.json"
  work="$(mktemp -d)"
  source "$here/../support/nginx.sh"
  trap 'stop_nginx; rm -rf "$work"' EXIT
  nginx_port="$(free_port)"
  body="$(curl -skf "$url")"
  block="$(key_set_block "$nginx_port" "$(readlink "/proc/$pid/cwd")" "$body")"
  start_nginx "$work/nginx" "$block"
  peer_url="https://127.0.0.1:$nginx_port/.well-known/jwks.json"
  curl -skf "$peer_url" >/dev/null || { echo "nginx does not answer $peer_url" >&2; exit 1; }
else
  work="$(mktemp -d)"
  trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT
  mkfifo "$work/in"
  if [ -n "${VOSTREL_BENCH_SERVER_CPUS:-}" ]; then
    taskset -c "$VOSTREL_BENCH_SERVER_CPUS" "$1" <"$work/in" >"$work/port" &
  else
    "$1" <"$work/in" >"$work/port" &
  fi
  pid=$!
  exec 3>"$work/in"   # the fixture serves until this closes
  for _ in $(seq 100); do
    grep -q '^port ' "$work/port" 2>/dev/null && break
    sleep 0.1
  done
  url="https://127.0.0.1:$(awk '/^port /{print $2}' "$work/port")/api/v1/widgets/1"
fi

# Percentile (0-100) of the numbers in a file, one per line.
percentile() { sort -n "$1" | awk -v p="$2" '{v[NR]=$1} END {i=int((p/100)*NR+0.5); if(i<1)i=1; if(i>NR)i=NR; print v[i]}'; }
# wrk prints units (us, ms, s); normalise to milliseconds.
to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n}'; }
# The CPU time so far in clock ticks: the server's (user and system, every thread), or nginx's
# (its master and workers) while the peer is measured.
ticks_per_s="$(getconf CLK_TCK)"
peer=0
cpu_ticks() { if [ "$peer" = 1 ]; then nginx_ticks; else awk '{print $14 + $15}' "/proc/$pid/stat"; fi; }
# Microseconds of CPU per request between two tick readings.
cpu_us() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$ticks_per_s" 'BEGIN{ if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }'; }

# One run: <conc> <streams (0: wrk over HTTP/1.1)> <url>; sets last_cpu and last_row (its columns).
last_cpu=""
last_row=""
row() {
  local conc="$1" streams="$2" target="$3" threads before after out requests rate p50 p99
  threads=$(( conc < 4 ? conc : 4 ))
  before="$(cpu_ticks)"
  if [ "$streams" = 0 ]; then
    out="$("${load[@]}" wrk -t"$threads" -c"$conc" -d"${seconds}s" --latency "$target")"
    after="$(cpu_ticks)"
    requests="$(awk '/requests in/{print $1}' <<<"$out")"
    rate="$(awk '/^Requests\/sec/{print $2}' <<<"$out")"
    p50="$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")"
    p99="$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")"
  else
    local log="$work/h2-$conc-$streams.log"
    out="$("${load[@]}" h2load -t"$threads" -c"$conc" -m"$streams" -D"$seconds" --log-file="$log" "$target")"
    after="$(cpu_ticks)"
    requests="$(awk '/^requests:/{print $8}' <<<"$out")"
    rate="$(awk '/^finished in/{gsub(",","",$4); print $4}' <<<"$out")"
    awk '{print $3/1000}' "$log" >"$work/h2.ms"
    p50="$(printf '%.3f' "$(percentile "$work/h2.ms" 50)")"
    p99="$(printf '%.3f' "$(percentile "$work/h2.ms" 99)")"
  fi
  last_cpu="$(cpu_us "$before" "$after" "$requests")"
  last_row="$(printf '%12s %10s %10s %12s' "$rate" "$p50" "$p99" "$last_cpu")"
}

# Each row of the server, then nginx's beside it (in the API mode) and the ratio of their CPU.
both() {
  peer=0
  row "$2" "$3" "$url"
  printf '%-12s %5d %s' "$1" "$2" "$last_row"
  if [ -n "${peer_url:-}" ]; then
    local ours="$last_cpu"
    peer=1
    row "$2" "$3" "$peer_url"
    peer=0
    printf '   | %s %7s' "$last_row" "$(awk -v a="$ours" -v b="$last_cpu" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }')"
  fi
  echo
}

echo "$url, server pid $pid, ${seconds}s per run, server CPUs ${VOSTREL_BENCH_SERVER_CPUS:-all}," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %5s %12s %10s %10s %12s' protocol conc 'req/s' 'p50 ms' 'p99 ms' 'CPU us/req'
[ -n "${peer_url:-}" ] && printf '   | %12s %10s %10s %12s %7s' 'nginx req/s' 'p50 ms' 'p99 ms' 'CPU us/req' 'CPU x'
echo
"${load[@]}" wrk -t4 -c64 -d2s "$url" >/dev/null   # warm-up
[ -n "${peer_url:-}" ] && "${load[@]}" wrk -t4 -c64 -d2s "$peer_url" >/dev/null
for conc in 1 16 64; do
  both HTTP/1.1 "$conc" 0
  for streams in 1 10; do
    [ "$streams" = 10 ] && [ "$conc" = 64 ] && continue
    both "HTTP/2 x$streams" "$conc" "$streams"
  done
done
[ -n "${peer_url:-}" ] && echo "(CPU x: the server's CPU per request over nginx's)"

# New connections, a TLS handshake per request (Connection: close, 16 at once), with none and then
# with 5,000 idle connections held open (handshakes not begun; 5 s runs, inside the server's
# handshake deadline): an accept must cost the same with few or many connections open, and a
# connection that has sent nothing should hold little memory.
fresh_per_second() {
  "${load[@]}" wrk -t4 -c16 -d5s -H "Connection: close" "$url" | awk '/^Requests\/sec/{print $2}'
}
held=5000
server_files="$(awk '/^Max open files/{print $4}' "/proc/$pid/limits")"
echo
echo "new TLS connections per second (Connection: close, 16 at once)"
printf '  %-28s %10s\n' "none held open" "$(fresh_per_second)"
if { [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((held + 100)) ]; } ||
  { [ "$server_files" != unlimited ] && [ "$server_files" -lt $((held + 1000)) ]; }; then
  echo "  (not measured with $held held open: open-file limits $(ulimit -n) here, $server_files for the server)"
else
  authority="${url#https://}"
  authority="${authority%%/*}"
  rss_before="$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")"
  python3 -c '
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
held = [socket.create_connection((host, int(port))) for _ in range(int(sys.argv[2]))]
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[4]))
' "$authority" "$held" "$work/held" 9 &
  holder=$!
  while [ ! -e "$work/held" ] && kill -0 "$holder" 2>/dev/null; do sleep 0.1; done
  sleep 0.5
  rss_held="$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")"
  printf '  %-28s %10s   (the server resident %d KiB more, %d bytes per idle connection)\n' "$held held open" \
    "$(fresh_per_second)" "$((rss_held - rss_before))" "$(((rss_held - rss_before) * 1024 / held))"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
fi
