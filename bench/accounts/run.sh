#!/usr/bin/env bash
# Accounts load over TLS with wrk against a `vostrel-server api` of its own (fresh database on the
# local services, dropped afterwards):
#   1. GET /api/v1/users/me with a bearer token: requests per second, p50 and p99 and the server's
#      CPU time per request at 1, 16, 64 concurrent connections; beside each, pgbench running the
#      statement the request sends (prepared, as many clients) on the same database, and the ratio;
#      and the CPU time per request (per pgbench transaction) of the server, of PostgreSQL's whole
#      instance and of the load generator, and their sum; and floor_server (built beside the
#      launcher) answering the same request with the same statement and nothing else, the rate
#      any server could reach here: its rate, CPU per request and ratio to pgbench;
#   2. POST /auth/login (seeded accounts in turn): logins per second, p50/p99 and the server's
#      peak resident memory (VmHWM, reset before each run) at 8 and 32 concurrent logins;
#   3. GET /api/v1/users/me at 16 connections while 8 logins run all the time: p99;
#   4. GET /api/v1/users/me at 16 connections while 100 wrong-password logins run all the time.
#   bench/accounts/run.sh <e2e_api_launcher> [seconds per run] [rounds of part 1, default 3]
# On a machine of 8 or more CPUs the server runs on CPUs 0-3 and the load (wrk, pgbench) on 4-7
# (VOSTREL_BENCH_SERVER_CPUS and VOSTREL_BENCH_LOAD_CPUS change that; empty turns it off).
# Use an optimised build without sanitizers for numbers worth comparing. The server logs at its
# default level (INFO: one line per request), as deployed.
set -euo pipefail
seconds="${2:-10}"
rounds="${3:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(nproc)" -ge 8 ]; then
  export VOSTREL_BENCH_SERVER_CPUS="${VOSTREL_BENCH_SERVER_CPUS-0-3}"
  export VOSTREL_BENCH_LOAD_CPUS="${VOSTREL_BENCH_LOAD_CPUS-4-7}"
fi

source "$here/../support/under_api.sh"

base="$VOSTREL_E2E_API_URL"
pid="$VOSTREL_E2E_API_PID"
me="$base/api/v1/users/me"
auth=(-H "Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN")
work="$(mktemp -d)"
floor_pid=""
trap '[ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null; rm -rf "$work"' EXIT

status_kib() { awk -v k="$1:" '$1==k{print $2}' "/proc/$pid/status"; }
to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n}'; }
field() { awk -v k="$1" '$1==k{print $2}' "$2"; }
non2xx() { awk '/Non-2xx or 3xx responses/{print $NF; f=1} END{if(!f) print 0}' "$1"; }
errors() { awk '/Socket errors/{gsub(",",""); print "connect " $4 " read " $6 " write " $8 " timeout " $10; f=1} END{if(!f) print "none"}' "$1"; }
threads() { echo $(( $1 < 4 ? $1 : 4 )); }
# The load runs on its own CPUs when the server has its own.
load_on=()
[ -n "${VOSTREL_BENCH_LOAD_CPUS:-}" ] && load_on=(taskset -c "$VOSTREL_BENCH_LOAD_CPUS")
load() { "${load_on[@]}" "$@"; }
wrk_bin="$(type -P wrk)"
wrk() { load "$wrk_bin" "$@"; }
# A process's CPU time (user and system, every thread) in clock ticks; the server's by default.
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$pid}/stat"; }
ticks_per_second="$(getconf CLK_TCK)"
total_requests() { awk '/requests in/{print $1}' "$1"; }
# Milliseconds of server CPU per request between two tick counts.
cpu_ms_per_request() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$ticks_per_second" 'BEGIN{printf "%.3f", n ? (b - a) * 1000 / hz / n : 0}'; }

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
echo "server pid $pid, ${seconds}s per run, $(nproc) cores, resident at start $(( $(status_kib VmRSS) / 1024 )) MiB," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
# A request crosses four hops between processes (wrk, server, PostgreSQL, server, wrk) where a
# pgbench transaction crosses two: what one costs here bounds the ratio below.
hop="$(dirname "$(dirname "$1")")/bench/accounts/hop_round_trip"
server_cpu="${VOSTREL_BENCH_SERVER_CPUS:-0}" load_cpu="${VOSTREL_BENCH_LOAD_CPUS:-1}"
if [ -x "$hop" ]; then
  echo "a byte's round trip to another process over a Unix socket: $("$hop" "${server_cpu%%[-,]*}" "${load_cpu%%[-,]*}")"
else
  echo "(hop_round_trip is not built beside the launcher: no figure for a hop between processes)"
fi
echo

case "$VOSTREL_E2E_DATABASE_URL" in *host=/*) transport="its Unix-domain socket";; *) transport="TCP";; esac
echo "GET /api/v1/users/me (bearer), beside pgbench -M prepared running its statement;" \
  "both reach PostgreSQL through $transport"
# The one statement the authentication middleware sends for the caller (db/caller_grants.cpp) once
# the worker holds the caller's roles' lists (a role it lacks costs a second, once).
statement="$work/users_me.sql"
cat >"$statement" <<'SQL'
WITH u AS (SELECT user_ref, username, home_server, email, date_created FROM users WHERE username = :username AND home_server = :home_server) SELECT 0 AS part, username, home_server, email, date_created, NULL::uuid AS id, NULL::uuid AS scope, NULL::bytea AS digest FROM u UNION ALL SELECT 1 AS part, NULL AS username, NULL AS home_server, NULL AS email, NULL::timestamptz AS date_created, sr.id, NULL::uuid AS scope, sr.permissions_digest AS digest FROM u JOIN user_server_roles usr ON usr.user_ref = u.user_ref JOIN server_roles sr ON sr.id = usr.role_id UNION ALL SELECT 2, NULL, NULL, NULL, NULL, cr.id, cr.community_id, cr.permissions_digest FROM u JOIN user_community_roles ucr ON ucr.user_ref = u.user_ref JOIN community_roles cr ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id UNION ALL SELECT 3, NULL, NULL, NULL, NULL, c.id, NULL, NULL FROM u JOIN communities c ON c.owner_ref = u.user_ref ORDER BY part
SQL
home_server="$(curl -sk "${auth[@]}" "$me" | sed -n 's/.*"homeServer":"\([^"]*\)".*/\1/p')"
# PostgreSQL's CPU time is the whole instance's: the postmaster and every process it runs,
# those that exited since included (bench/support/ticks.sh); on a shared instance it also counts
# what other clients had it do.
source "$here/../support/ticks.sh"
postmaster="$(head -1 "$(psql -Atc 'SHOW data_directory' "$VOSTREL_E2E_DATABASE_URL")/postmaster.pid" 2>/dev/null || true)"
[ -n "$postmaster" ] && [ -e "/proc/$postmaster/stat" ] ||
  { echo "PostgreSQL's postmaster cannot be read here: no CPU figures for PostgreSQL" >&2; postmaster=""; }
instance_ticks() { if [ -n "$postmaster" ]; then family_ticks "$postmaster"; else echo 0; fi; }
instance_children() { if [ -n "$postmaster" ]; then wc -w <"/proc/$postmaster/task/$postmaster/children"; else echo 0; fi; }
# Runs a load generator and writes its own CPU time (user and system, milliseconds) to $1.
timed() {
  local into="$1"
  shift
  /usr/bin/time -f '%U %S' -o "$into.time" "${load_on[@]}" "$@"
  local rc=$?
  awk '{printf "%.0f", ($1 + $2) * 1000}' "$into.time" >"$into"
  return $rc
}
ms_per() { awk -v v="$1" -v n="$2" 'BEGIN{printf "%.3f", n ? v / n : 0}'; }
ticks_ms() { awk -v t="$1" -v hz="$ticks_per_second" 'BEGIN{printf "%.3f", t * 1000 / hz}'; }
# pgbench at $1 clients: "tx/s PG-ms-per-tx pgbench-ms-per-tx". The instance's time covers the
# whole run, its clients' connections opening and closing included, against every transaction.
pgbench_run() {
  local out="$work/pgbench-$1" before after children
  children="$(instance_children)"
  before="$(instance_ticks)"
  if ! timed "$work/pgbench-cpu" pgbench -n -M prepared -c "$1" -j "$(threads "$1")" -T "$seconds" \
    -f "$statement" -D username=admin -D home_server="$home_server" "$VOSTREL_E2E_DATABASE_URL" >"$out" 2>&1; then
    echo "pgbench at $1 clients failed: $(tail -1 "$out")" >&2
    echo "0 0 0"
    return
  fi
  # Its backends exit as it disconnects: read once they are gone, or their time is lost.
  [ -n "$postmaster" ] && wait_children_at_most "$postmaster" "$children"
  after="$(instance_ticks)"
  local done_tx
  done_tx="$(awk '/^number of transactions actually processed:/{split($NF, n, "/"); print n[1]}' "$out")"
  echo "$(awk '/^tps = /{printf "%.0f", $3; exit}' "$out")" \
    "$(ms_per "$(ticks_ms $((after - before)))" "$done_tx")" "$(ms_per "$(cat "$work/pgbench-cpu")" "$done_tx")"
}
# floor_server on the server's CPUs with as many workers, on the server's certificate.
floor_bin="$(dirname "$(dirname "$1")")/bench/accounts/floor_server"
floor_url=""
if [ -x "$floor_bin" ]; then
  server_dir="$(readlink "/proc/$pid/cwd")"
  floor_port="$(free_port)"
  server_on=()
  [ -n "${VOSTREL_BENCH_SERVER_CPUS:-}" ] && server_on=(taskset -c "$VOSTREL_BENCH_SERVER_CPUS")
  "${server_on[@]}" "$floor_bin" "$floor_port" "$server_dir/cert.pem" "$server_dir/key.pem" "$VOSTREL_E2E_DATABASE_URL" \
    "$statement" admin "$home_server" "$("${server_on[@]}" nproc)" &
  floor_pid=$!
  floor_url="https://127.0.0.1:$floor_port/api/v1/users/me"
  for _ in $(seq 50); do curl -skf "$floor_url" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -skf "$floor_url" >/dev/null || { echo "floor_server did not answer" >&2; exit 1; }
else
  echo "(floor_server is not built beside the launcher: no floor columns)"
fi
# wrk_users_me <pid> <url> <conns>: "req/s p50-ms p99-ms server PG wrk", the last three CPU
# milliseconds per request of the process <pid>, PostgreSQL's whole instance and wrk.
wrk_users_me() {
  local out="$work/me-$3" before after pg_before pg_after requests
  before="$(cpu_ticks "$1")"
  pg_before="$(instance_ticks)"
  timed "$work/wrk-cpu" "$wrk_bin" -t"$(threads "$3")" -c"$3" -d"${seconds}s" --latency "${auth[@]}" "$2" >"$out"
  after="$(cpu_ticks "$1")"
  pg_after="$(instance_ticks)"
  check_ok "$out" "users/me at $3 ($2)"
  requests="$(total_requests "$out")"
  echo "$(field Requests/sec: "$out") $(to_ms "$(field 50% "$out")") $(to_ms "$(field 99% "$out")")" \
    "$(cpu_ms_per_request "$before" "$after" "$requests")" "$(cpu_ms_per_request "$pg_before" "$pg_after" "$requests")" \
    "$(ms_per "$(cat "$work/wrk-cpu")" "$requests")"
}
sum3() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN{printf "%.3f", a + b + c}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b > 0) ? a / b : 0}'; }
# Beside the rates, CPU milliseconds per request (per transaction for pgbench) of each process:
# server, PostgreSQL's whole instance, the load generator (wrk, pgbench), and their sum, which is
# what bounds the rate on a machine whose CPUs they fill.
printf '%5s %6s %9s %7s %7s | %7s %7s %7s %7s | %9s %7s %7s %7s | %6s | %9s %7s %7s %6s\n' round conns 'req/s' \
  'p50 ms' 'p99 ms' server PG wrk total 'pgb tx/s' PG pgbench total ratio 'floor r/s' server total ratio
# The first burst after start opens the pool's connections and pays for it in its tail: warm up
# with the most connections used below.
wrk -t4 -c64 -d3s "${auth[@]}" "$me" >/dev/null
[ -n "$floor_url" ] && wrk -t4 -c64 -d3s "${auth[@]}" "$floor_url" >/dev/null
# Ours, the floor and pgbench alternate, row after row, round after round: the machine's drift falls on all three.
for round in $(seq "$rounds"); do
for conc in 1 16 64; do
  # Through a variable: a refused run ends the script (set -e), which a process substitution would hide.
  line="$(wrk_users_me "$pid" "$me" "$conc")"
  read -r rate p50 p99 server_ms pg_ms wrk_ms <<<"$line"
  floor_cols="-"
  if [ -n "$floor_url" ]; then
    kill -0 "$floor_pid" 2>/dev/null || { echo "floor_server exited" >&2; exit 1; }
    line="$(wrk_users_me "$floor_pid" "$floor_url" "$conc")"
    read -r f_rate _ _ f_server f_pg f_wrk <<<"$line"
  fi
  read -r pgb pgb_pg pgb_client < <(pgbench_run "$conc")
  [ -n "$floor_url" ] && floor_cols="$(printf '%9s %7s %7s %6s' "$f_rate" "$f_server" \
    "$(sum3 "$f_server" "$f_pg" "$f_wrk")" "$(ratio "$f_rate" "$pgb")")"
  printf '%5d %6d %9s %7s %7s | %7s %7s %7s %7s | %9s %7s %7s %7s | %6s | %s\n' "$round" "$conc" "$rate" "$p50" "$p99" \
    "$server_ms" "$pg_ms" "$wrk_ms" "$(sum3 "$server_ms" "$pg_ms" "$wrk_ms")" \
    "$pgb" "$pgb_pg" "$pgb_client" "$(sum3 0 "$pgb_pg" "$pgb_client")" "$(ratio "$rate" "$pgb")" "$floor_cols"
done
done
echo "(CPU ms per request; PG: the whole PostgreSQL instance, exited backends included; ratio: req/s over pgbench's tx/s;"
echo " floor: floor_server's rate, its own CPU and the whole per request (with PostgreSQL's and wrk's), its ratio)"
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

# GET /api/v1/users/me at 16 connections while <n> logins with <password> run all the time; the
# logins must succeed when <password> is the seeded one.
users_me_under_logins() {
  local n="$1" password="$2" tag="$3"
  local logins="$work/logins-$tag" out="$work/me-under-$tag"
  VOSTREL_BENCH_LOGIN_PASSWORD="$password" \
    wrk -t"$(threads "$n")" -c"$n" -d"$(( seconds + 2 ))s" -s "$here/login.lua" "$base" >"$logins" &
  local background=$!
  sleep 1
  wrk -t4 -c16 -d"${seconds}s" --latency "${auth[@]}" "$me" >"$out"
  wait "$background"
  check_ok "$out" "users/me under $tag"
  if [ "$password" = vostrel ]; then check_ok "$logins" "background logins"; fi
  printf '%10s %9s %9s %10s\n' 'req/s' 'p50 ms' 'p99 ms' 'logins/s'
  printf '%10s %9s %9s %10s\n' "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" \
    "$(to_ms "$(field 99% "$out")")" "$(field Requests/sec: "$logins")"
  echo "socket errors: users/me $(errors "$out"); logins $(errors "$logins")"
}

echo "GET /api/v1/users/me at 16 connections while 8 logins run"
users_me_under_logins 8 vostrel logins
echo

echo "GET /api/v1/users/me at 16 connections while 100 wrong-password logins run (answered 401)"
users_me_under_logins 100 "not the password" wrong-logins
