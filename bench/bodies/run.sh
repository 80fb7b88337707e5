#!/usr/bin/env bash
# Large bodies sent at once by 40 unauthenticated connections to POST /auth/login (a JSON route),
# against a `vostrel-server api` of its own (fresh database on the local services, dropped
# afterwards). For each kind of body: the answers by status, the wall time, and the server's peak
# resident memory over the run (VmHWM, reset before each run) next to its resident size before.
#   1. 26 MB of multipart/form-data with its Content-Length;
#   2. the same multipart body chunked (no length known in advance);
#   3. 26 MB of JSON with its Content-Length;
#   4. 1.9 MB of JSON, chunked (under the JSON limit: these bodies are read).
#   bench/bodies/run.sh <e2e_api_launcher> [connections]
# Use an optimised build without sanitizers (RelWithDebInfo) for numbers worth comparing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/under_api.sh"

conns="${2:-40}"
url="$VOSTREL_E2E_API_URL/auth/login"
pid="$VOSTREL_E2E_API_PID"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$here/../support/body_flood.sh"

# Bodies: a multipart form with one 26 MB file part, and JSON objects with one long member.
{
  printf -- '--XYZ\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n'
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  head -c 26000000 /dev/zero | tr '\0' 'a'
  printf '\r\n--XYZ--\r\n'
} >"$work/multipart"
json_of() { { printf '{"username":"admin","password":"'; head -c "$1" /dev/zero | tr '\0' 'p'; printf '"}'; } >"$2"; }
json_of 26000000 "$work/json-big"
json_of 1900000 "$work/json-under"

echo "server pid $pid, $conns connections per run, $(nproc) cores"
flood_header
flood "26 MB multipart, Content-Length" "$url" "$work/multipart" -H 'Content-Type: multipart/form-data; boundary=XYZ'
flood "26 MB multipart, chunked" "$url" "$work/multipart" -H 'Content-Type: multipart/form-data; boundary=XYZ' \
  -H 'Transfer-Encoding: chunked'
flood "26 MB JSON, Content-Length" "$url" "$work/json-big" -H 'Content-Type: application/json'
flood "1.9 MB JSON, chunked" "$url" "$work/json-under" -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked'
