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
status_kib() { awk -v k="$1:" '$1==k{print $2}' "/proc/$pid/status"; }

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

# One run: `conns` curls at once with the given body file and headers; prints one table row.
run() {
  local what="$1" file="$2"; shift 2
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  local before start end
  before=$(( $(status_kib VmRSS) / 1024 ))
  start=$(date +%s.%N)
  seq "$conns" | xargs -P "$conns" -I{} curl -sk -o /dev/null -w '%{http_code}\n' --max-time 120 \
    -X POST "$@" --data-binary @"$file" "$url" >"$work/codes" || true
  end=$(date +%s.%N)
  local codes
  codes="$(sort "$work/codes" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
  printf '%-34s %8s %10s %12s   %s\n' "$what" "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')" \
    "$before" "$(( $(status_kib VmHWM) / 1024 ))" "$codes"
}

echo "server pid $pid, $conns connections per run, $(nproc) cores"
printf '%-34s %8s %10s %12s   %s\n' body 'wall s' 'RSS MiB' 'peak MiB' answers
run "26 MB multipart, Content-Length" "$work/multipart" -H 'Content-Type: multipart/form-data; boundary=XYZ'
run "26 MB multipart, chunked" "$work/multipart" -H 'Content-Type: multipart/form-data; boundary=XYZ' \
  -H 'Transfer-Encoding: chunked'
run "26 MB JSON, Content-Length" "$work/json-big" -H 'Content-Type: application/json'
run "1.9 MB JSON, chunked" "$work/json-under" -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked'
