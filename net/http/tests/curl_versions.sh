#!/usr/bin/env bash
# The curl command line against the fixture: --http2 is served over HTTP/2, --http1.1 over
# HTTP/1.1, both with the same answer.
#   curl_versions.sh <net_http_fixture>
set -euo pipefail
work="$(mktemp -d)"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/in"
"$1" <"$work/in" >"$work/port" &
fixture=$!
exec 3>"$work/in"
for _ in $(seq 300); do
  grep -q '^port ' "$work/port" 2>/dev/null && break
  sleep 0.1
done
port="$(awk '/^port /{print $2}' "$work/port")"
status=0
for pair in "--http2 2" "--http1.1 1.1"; do
  set -- $pair
  got="$(curl -sk "$1" -o "$work/body" -w '%{http_version} %{http_code}' "https://127.0.0.1:${port}/api/v1/widgets/1")"
  body="$(cat "$work/body")"
  if [ "$got" != "$2 200" ] || [ "$body" != '{"count":3,"id":1,"name":"first"}' ]; then
    echo "curl $1: got '$got' '$body', want '$2 200'" >&2
    status=1
  fi
done
# Closing its input stops the fixture; a sanitizer report at its exit fails the test.
exec 3>&-
if ! wait "$fixture"; then
  echo "the fixture exited with a failure" >&2
  status=1
fi
exit $status
