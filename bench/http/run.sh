#!/usr/bin/env bash
# Requests per second, p50/p99 latency and the server's CPU time per request for a small
# in-memory JSON answer over TLS, at concurrency 1, 16 and 64: HTTP/1.1 with wrk, HTTP/2 with
# h2load (one stream per connection, then 10 per connection).
#   bench/http/run.sh <net_http_fixture> [seconds per run]     the HTTP test fixture's JSON route
#   bench/http/run.sh <e2e_api_launcher> [seconds per run]     `vostrel-server api`, its discovery
#                                                              document (logging at INFO, as deployed)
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
  url="$VOSTREL_E2E_API_URL/.well-known/openid-configuration"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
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
# The server's user and system CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_per_s="$(getconf CLK_TCK)"
# Microseconds of server CPU per request between two tick readings.
cpu_us() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$ticks_per_s" 'BEGIN{ if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }'; }

echo "$url, server pid $pid, ${seconds}s per run, server CPUs ${VOSTREL_BENCH_SERVER_CPUS:-all}," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %5s %12s %10s %10s %12s\n' protocol conc 'req/s' 'p50 ms' 'p99 ms' 'CPU us/req'
"${load[@]}" wrk -t4 -c64 -d2s "$url" >/dev/null   # warm-up
for conc in 1 16 64; do
  threads=$(( conc < 4 ? conc : 4 ))
  before="$(cpu_ticks)"
  out="$("${load[@]}" wrk -t"$threads" -c"$conc" -d"${seconds}s" --latency "$url")"
  after="$(cpu_ticks)"
  requests="$(awk '/requests in/{print $1}' <<<"$out")"
  printf '%-12s %5d %12s %10s %10s %12s\n' HTTP/1.1 "$conc" "$(awk '/^Requests\/sec/{print $2}' <<<"$out")" \
    "$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")" "$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")" \
    "$(cpu_us "$before" "$after" "$requests")"

  for streams in 1 10; do
    [ "$streams" = 10 ] && [ "$conc" = 64 ] && continue
    log="$work/h2-$conc-$streams.log"
    before="$(cpu_ticks)"
    out="$("${load[@]}" h2load -t"$threads" -c"$conc" -m"$streams" -D"$seconds" --log-file="$log" "$url")"
    after="$(cpu_ticks)"
    requests="$(awk '/^requests:/{print $8}' <<<"$out")"
    awk '{print $3/1000}' "$log" >"$work/h2.ms"
    printf '%-12s %5d %12s %10.3f %10.3f %12s\n' "HTTP/2 x$streams" "$conc" \
      "$(awk '/^finished in/{gsub(",","",$4); print $4}' <<<"$out")" "$(percentile "$work/h2.ms" 50)" \
      "$(percentile "$work/h2.ms" 99)" "$(cpu_us "$before" "$after" "$requests")"
  done
done
