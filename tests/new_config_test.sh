#!/usr/bin/env bash
# scripts/new-config.sh gives every new vostrel.toml secrets of its own: a valid signing key and a
# random bootstrap password, in a file only its owner reads; the server loads it; an existing file
# is kept. Usage: new_config_test.sh <vostrel-server>
set -euo pipefail
SERVER="$1"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

password_of() { sed -n 's/^bootstrap_password = "\(.*\)"$/\1/p' "$1"; }

for n in 1 2; do
  mkdir "$WORK/$n"
  bash "$ROOT/scripts/new-config.sh" "$WORK/$n/vostrel.toml"
  f="$WORK/$n/vostrel.toml"
  [ "$(stat -c %a "$f")" = 600 ] || fail "mode $(stat -c %a "$f")"
  grep -q REPLACE_WITH "$f" && fail "placeholder key left"
  [ "$(password_of "$f" | wc -c)" -ge 17 ] || fail "no random bootstrap password: $(grep bootstrap "$f")"
  # The key is a P-256 private key, and the server takes the file (it goes on to build the
  # service, which stops at a broker on a closed port, not at a configuration error).
  sed -n '/BEGIN PRIVATE KEY/,/END PRIVATE KEY/p' "$f" | sed 's/^primary = """//; s/"""$//' |
    openssl pkey -noout 2>/dev/null ||
    fail "signing key does not parse"
  out="$(cd "$WORK/$n" && VOSTREL_RABBITMQ__URL='amqp://guest:guest@127.0.0.1:1/%2f' "$SERVER" subscribe 2>&1 || true)"
  grep -q "Error: events consumer" <<<"$out" || fail "server: $out"
done
[ "$(password_of "$WORK/1/vostrel.toml")" != "$(password_of "$WORK/2/vostrel.toml")" ] || fail "same password twice"

before="$(sha256sum < "$WORK/1/vostrel.toml")"
bash "$ROOT/scripts/new-config.sh" "$WORK/1/vostrel.toml"
[ "$(sha256sum < "$WORK/1/vostrel.toml")" = "$before" ] || fail "existing file changed"
echo ok
