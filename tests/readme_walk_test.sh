#!/usr/bin/env bash
# The README's first-five-minutes walk, run as written against a `vostrel-server standalone` of its
# own: the shell block under the README's walk marker, with only its address line pointed at this
# server. The walk signs in, creates a community and a channel, posts a message with an attachment
# and reads both back; this test checks what the last two commands print.
# Usage: readme_walk_test.sh <vostrel-server>   (the variables of `scripts/services.sh env` set)
set -euo pipefail
SERVER="$(realpath "$1")"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mktemp -d)"
DB="readme_walk_$$_$RANDOM"
PG="${VOSTREL_TEST_DATABASE_URL:?run with the variables of scripts/services.sh env}"
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  psql -q "$PG" -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$WORK/server.log" ] && tail -n 40 "$WORK/server.log" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The block: the first ```sh fence after the marker, up to its closing fence.
walk="$(awk '/readme_walk_test.sh runs the block below/ {found=1; next}
             found && /^```sh$/ {inside=1; next}
             inside && /^```$/ {exit}
             inside {print}' "$ROOT/README.md")"
[ -n "$walk" ] || fail "no walk block under the marker in README.md"
grep -q '^V=https://127.0.0.1:8443$' <<<"$walk" || fail "the walk's address line changed: $(head -n 1 <<<"$walk")"

psql -q "$PG" -c "CREATE DATABASE $DB" >/dev/null
base="${PG%/*}"
https_port="$(free_port)"
cd "$WORK"
: >server.log
bash "$ROOT/scripts/new-config.sh" vostrel.toml >/dev/null
run="readme-$$-$RANDOM"
VOSTREL_DATABASE__URL="$base/$DB" VOSTREL_RABBITMQ__URL="$VOSTREL_TEST_RABBITMQ_URL" \
  VOSTREL_OBJECT_STORAGE__URL="$VOSTREL_TEST_S3_ENDPOINT" VOSTREL_OBJECT_STORAGE__BUCKET="$VOSTREL_TEST_S3_BUCKET" \
  VOSTREL_SUBSCRIBE__INSTANCE_ID="$run" VOSTREL_VOICE__INSTANCE_ID="$run" VOSTREL_VIDEO__INSTANCE_ID="$run" \
  "$SERVER" standalone -c vostrel.toml --http-bind "127.0.0.1:$(free_port)" --https-bind "127.0.0.1:$https_port" \
  >server.log 2>&1 &
server=$!
for _ in $(seq 1 300); do
  grep -q "WebTransport listener started" server.log && break
  kill -0 "$server" 2>/dev/null || fail "the server stopped"
  sleep 0.1
done
grep -q "WebTransport listener started" server.log || fail "the server did not start"

out="$(bash -euo pipefail -c "${walk/V=https:\/\/127.0.0.1:8443/V=https://127.0.0.1:$https_port}" 2>&1)" ||
  fail "the walk failed: $out"
grep -q '"text":"Plan for Saturday","attachment":{' <<<"$out" || fail "the history lacks the message: $out"
grep -q '"fileName":"plan.txt"' <<<"$out" || fail "the attachment is not in the history: $out"
[ "$(tail -n 1 <<<"$out")" = 'Saturday: 9:00 at the station' ] || fail "the attachment did not come back: $out"
echo "$out"
echo ok
