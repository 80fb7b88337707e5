#!/usr/bin/env bash
# Accounts load over TLS with wrk against a `vostrel-server api` of its own (fresh database on the
# local services, dropped afterwards):
#   1. GET /api/v1/users/me with a bearer token: requests per second, p50 and p99 at 1, 16, 64
#      concurrent connections;
#   2. POST /auth/login (seeded accounts in turn): logins per second, p50/p99 and the server's
#      peak resident memory (VmHWM, reset before each run) at 8 and 32 concurrent logins;
#   3. GET /api/v1/users/me at 16 connections while 8 logins run all the time: p99.
#   bench/accounts/run.sh <e2e_api_launcher> [seconds per run]
# Use an optimised build without sanitizers (RelWithDebInfo) for numbers worth comparing. The
# server logs at its default level (INFO: one line per request), as deployed.
set -euo pipefail
seconds="${2:-10}"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/under_api.sh"

base="$VOSTREL_E2E_API_URL"
pid="$VOSTREL_E2E_API_PID"
me="$base/api/v1/users/me"
auth=(-H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status_kib() { awk -v k="$1:" '$1==k{print $2}' "/proc/$pid/status"; }
to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n}'; }
field() { awk -v k="$1" '$1==k{print $2}' "$2"; }
non2xx() { awk '/Non-2xx or 3xx responses/{print $NF; f=1} END{if(!f) print 0}' "$1"; }
errors() { awk '/Socket errors/{gsub(",",""); print "connect " $4 " read " $6 " write " $8 " timeout " $10; f=1} END{if(!f) print "none"}' "$1"; }
threads() { echo $(( $1 < 4 ? $1 : 4 )); }

# Each run fails loudly when the server refuses: a rate of refusals is no measurement.
check_ok() {
  local out="$1" what="$2"
  if [ "$(non2xx "$out")" != 0 ]; then
    echo "$what: $(non2xx "$out") answers were not 2xx" >&2
    cat "$out" >&2
    exit 1
  fi
}

curl -skf "${auth[@]}" "$me" >/dev/null || { echo "GET $me refused the bearer token" >&2; exit 1; }
curl -skf -H 'Content-Type: application/json' -d '{"username":"admin","password":"vostrel"}' "$base/auth/login" \
  >/dev/null || { echo "POST /auth/login refused the seeded admin" >&2; exit 1; }
echo "server pid $pid, ${seconds}s per run, $(nproc) cores, resident at start $(( $(status_kib VmRSS) / 1024 )) MiB"
echo

echo "GET /api/v1/users/me (bearer)"
printf '%6s %10s %9s %9s\n' conns 'req/s' 'p50 ms' 'p99 ms'
# The first burst after start opens the pool's connections and pays for it in its tail: warm up
# with the most connections used below.
wrk -t4 -c64 -d3s "${auth[@]}" "$me" >/dev/null
for conc in 1 16 64; do
  out="$work/me-$conc"
  wrk -t"$(threads "$conc")" -c"$conc" -d"${seconds}s" --latency "${auth[@]}" "$me" >"$out"
  check_ok "$out" "users/me at $conc"
  printf '%6d %10s %9s %9s\n' "$conc" "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" \
    "$(to_ms "$(field 99% "$out")")"
done
echo

echo "POST /auth/login"
printf '%6s %10s %9s %9s %13s\n' conns 'logins/s' 'p50 ms' 'p99 ms' 'peak RSS MiB'
for conc in 8 32; do
  out="$work/login-$conc"
  # Restart the peak at the current resident size (needs the right to write the server's clear_refs).
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || echo "(peak not reset: it counts from the server's start)"
  wrk -t"$(threads "$conc")" -c"$conc" -d"${seconds}s" --latency -s "$here/login.lua" "$base" >"$out"
  check_ok "$out" "login at $conc"
  printf '%6d %10s %9s %9s %13d\n' "$conc" "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" \
    "$(to_ms "$(field 99% "$out")")" "$(( $(status_kib VmHWM) / 1024 ))"
done
echo

echo "GET /api/v1/users/me at 16 connections while 8 logins run"
logins="$work/login-background"
wrk -t2 -c8 -d"$(( seconds + 2 ))s" -s "$here/login.lua" "$base" >"$logins" &
background=$!
sleep 1
out="$work/me-under-login"
wrk -t4 -c16 -d"${seconds}s" --latency "${auth[@]}" "$me" >"$out"
wait "$background"
check_ok "$out" "users/me under login load"
check_ok "$logins" "background logins"
printf '%10s %9s %9s %10s\n' 'req/s' 'p50 ms' 'p99 ms' 'logins/s'
printf '%10s %9s %9s %10s\n' "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" \
  "$(to_ms "$(field 99% "$out")")" "$(field Requests/sec: "$logins")"
echo "socket errors: users/me $(errors "$out"); logins $(errors "$logins")"
