#!/usr/bin/env bash
# The server built with profile-guided optimisation: an instrumented build first (<dir>-generate),
# which serves the benchmarks' request loads for a while on the local services (a fresh database,
# dropped afterwards) and writes its profile when stopped (<dir>-profile); then the optimised build
# in <dir>, from that profile. About twice a cold build's time; the request paths the load ran cost
# about a tenth less CPU than in a plain RelWithDebInfo build (bench/README.md).
#   scripts/build-pgo.sh [dir, default build/pgo]
# <dir> holds vostrel-server and the benchmarks' launcher, as build/bench does.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/pgo}")"
generate="$out-generate"
profile="$out-profile"
jobs="${VOSTREL_JOBS:-$(nproc)}"
targets=(vostrel-server e2e_api_launcher hop_round_trip)

bash scripts/install-deps.sh
bash scripts/services.sh start
eval "$(bash scripts/services.sh env)"

rm -rf "$profile"
cmake -S . -B "$generate" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_PGO=generate \
  -DVOSTREL_PGO_DIR="$profile" >/dev/null
cmake --build "$generate" --target "${targets[@]}" -j "$jobs"

# The loads: an in-memory answer over HTTP/1.1 and HTTP/2, an authenticated read that goes to the
# database, and the same read through a router in front of the API. SIGTERM (the launcher's to its
# server, ours to the router) writes each process's profile; the counts of both add up.
router_dir="$(mktemp -d)"
trap 'rm -rf "$router_dir"' EXIT
cp tests/router/router.toml "$router_dir/vostrel.toml"
"$generate/tests/e2e_api_launcher" bash -c '
  set -euo pipefail
  keys="$VOSTREL_E2E_API_URL/.well-known/jwks.json"
  me="$VOSTREL_E2E_API_URL/api/v1/users/me"
  auth="Authorization: Bearer $VOSTREL_E2E_ADMIN_TOKEN"
  wrk -t4 -c16 -d5s "$keys" >/dev/null
  wrk -t1 -c1 -d2s "$keys" >/dev/null
  h2load -t4 -c16 -m1 -D5 "$keys" >/dev/null
  h2load -t4 -c16 -m10 -D3 "$keys" >/dev/null
  wrk -t4 -c16 -d5s -H "$auth" "$me" >/dev/null
  wrk -t4 -c64 -d3s -H "$auth" "$me" >/dev/null
  port() { python3 -c "import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])"; }
  http_port="$(port)"
  https_port="$(port)"
  (cd "$1" && exec "$2" router --api-host "${VOSTREL_E2E_API_URL#https://}" --subscribe-host 127.0.0.1:1 \
    --voice-host 127.0.0.1:1 --video-host 127.0.0.1:1 --http-bind "127.0.0.1:$http_port" \
    --https-bind "127.0.0.1:$https_port" >router.log 2>&1) &
  router=$!
  trap '"'"'kill "$router" 2>/dev/null || true'"'"' EXIT
  edge="https://127.0.0.1:$https_port/api/v1/users/me"
  for _ in $(seq 300); do curl -skf -H "$auth" "$edge" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -skf -H "$auth" "$edge" >/dev/null || { echo "the router did not forward" >&2; cat "$1/router.log" >&2; exit 1; }
  wrk -t4 -c16 -d5s -H "$auth" "$edge" >/dev/null
  wrk -t4 -c64 -d3s -H "$auth" "$edge" >/dev/null
  kill -TERM "$router"
  wait "$router" || true
' _ "$router_dir" "$generate/server/vostrel-server"
if ! compgen -G "$profile/*.gcda" >/dev/null; then
  echo "the instrumented server wrote no profile to $profile" >&2
  exit 1
fi

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_PGO=use \
  -DVOSTREL_PGO_DIR="$profile" >/dev/null
# Every object is made from the profile, which the build does not track as an input: a new
# profile, everything compiled again.
cmake --build "$out" --target clean
# floor_server (bench_accounts' floor) is none of the server's code and has no profile of its own.
cmake --build "$out" --target "${targets[@]}" floor_server -j "$jobs"
echo "optimised server: $out/server/vostrel-server (profile in $profile)"
