#!/usr/bin/env bash
# Requests per second and p50/p99 latency of a small in-memory JSON answer from the HTTP test
# fixture, over TLS, at concurrency 1, 16 and 64: HTTP/1.1 with wrk, HTTP/2 with h2load.
#   bench/http/run.sh <net_http_fixture> [seconds per run]
# Use an optimised build (RelWithDebInfo, no sanitizers) for numbers worth comparing.
set -euo pipefail
fixture="$1"
seconds="${2:-10}"
work="$(mktemp -d)"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT

mkfifo "$work/in"
"$fixture" <"$work/in" >"$work/port" &
exec 3>"$work/in"   # the fixture serves until this closes
for _ in $(seq 100); do
  grep -q '^port ' "$work/port" 2>/dev/null && break
  sleep 0.1
done
port="$(awk '/^port /{print $2}' "$work/port")"
url="https://127.0.0.1:${port}/api/v1/widgets/1"

# Percentile (0-100) of the numbers in a file, one per line.
percentile() { sort -n "$1" | awk -v p="$2" '{v[NR]=$1} END {i=int((p/100)*NR+0.5); if(i<1)i=1; if(i>NR)i=NR; print v[i]}'; }

printf '%-9s %5s %12s %10s %10s\n' protocol conc 'req/s' 'p50 ms' 'p99 ms'
for conc in 1 16 64; do
  threads=$(( conc < 4 ? conc : 4 ))
  out="$(wrk -t"$threads" -c"$conc" -d"${seconds}s" --latency "$url")"
  rps="$(awk '/^Requests\/sec/{print $2}' <<<"$out")"
  p50="$(awk '$1=="50%"{print $2}' <<<"$out")"
  p99="$(awk '$1=="99%"{print $2}' <<<"$out")"
  # wrk prints units (us, ms, s); normalise to milliseconds.
  to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n}'; }
  printf '%-9s %5d %12s %10s %10s\n' HTTP/1.1 "$conc" "$rps" "$(to_ms "$p50")" "$(to_ms "$p99")"

  log="$work/h2-$conc.log"
  out="$(h2load -c"$conc" -m1 -D"$seconds" --log-file="$log" "$url")"
  rps="$(awk '/^finished in/{gsub(",","",$4); print $4}' <<<"$out")"
  awk '{print $3/1000}' "$log" >"$work/h2-$conc.ms"
  printf '%-9s %5d %12s %10.3f %10.3f\n' HTTP/2 "$conc" "$rps" "$(percentile "$work/h2-$conc.ms" 50)" \
    "$(percentile "$work/h2-$conc.ms" 99)"
done
