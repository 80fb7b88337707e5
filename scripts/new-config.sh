#!/usr/bin/env bash
# Writes a local vostrel.toml (path given, default ./vostrel.toml) from config/vostrel.example.toml
# with secrets of its own: a fresh ECDSA P-256 signing key in place of the placeholder, and a random
# `auth.bootstrap_password` for the seeded admin, moderator and user accounts. The file holds
# secrets, so it is written 0600. An existing file is left as it is.
#   scripts/new-config.sh [path]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-vostrel.toml}"
[ -e "$OUT" ] && exit 0
umask 077
KEY="$(openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256)" \
PASSWORD="$(openssl rand -base64 24 | tr -d '/+=\n' | cut -c1-24)" awk '
  index($0, "REPLACE_WITH_P256_PRIVATE_KEY_PEM") { print "primary = \"\"\"" ENVIRON["KEY"] "\"\"\""; next }
  /^# bootstrap_password = / { print "bootstrap_password = \"" ENVIRON["PASSWORD"] "\""; next }
  { print }' "$ROOT/config/vostrel.example.toml" > "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
