#!/usr/bin/env bash
# Large bodies through the edge: a `vostrel-server router` in front of the launcher's API process
# (fresh database on the local services, dropped afterwards), 40 unauthenticated connections at
# once per kind of body, and the router's resident memory before and at its peak (VmHWM, reset
# before each run) next to the answers by status:
#   1. 26 MB of multipart/form-data to POST /auth/login (a route that takes none): refused on its head;
#   2. 25 MB of multipart/form-data to a chat post, with its Content-Length, then chunked: passed on
#      to the API as it arrives, which answers 401 on its head (no credentials), and the edge
#      passes that back without waiting for the rest;
#   3. 1.9 MB of JSON to POST /auth/login, chunked: passed on and read by the API.
# A body held whole at the edge would raise the router's peak by about 40 times its size.
#   bench/bodies/through_edge.sh <e2e_api_launcher> <vostrel-server> [connections]
# Use an optimised build without sanitizers (RelWithDebInfo) for numbers worth comparing.
set -euo pipefail
server="$(realpath "$2")"
conns="${3:-40}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/under_api.sh"

api="$VOSTREL_E2E_API_URL"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
source "$here/../support/body_flood.sh"

mkdir -p "$work/router/webui"
cp "$here/../../tests/router/router.toml" "$work/router/vostrel.toml"
echo '<!doctype html><title>bench</title>' > "$work/router/webui/index.html"
https_port="$(free_port)"
(cd "$work/router" && exec "$server" router --api-host "${api#https://}" --subscribe-host 127.0.0.1:1 \
  --voice-host 127.0.0.1:1 --video-host 127.0.0.1:1 --http-bind "127.0.0.1:$(free_port)" \
  --https-bind "127.0.0.1:$https_port" > "$work/router/out.log" 2>&1) &
pid=$!
edge="https://127.0.0.1:$https_port"
for _ in $(seq 1 300); do
  curl -sk -o /dev/null "$edge/api/v1/users/me" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! curl -sk -o /dev/null "$edge/api/v1/users/me"; then
  echo "the router did not start" >&2
  cat "$work/router/out.log" >&2
  exit 1
fi

multipart_of() {
  {
    printf -- '--XYZ\r\nContent-Disposition: form-data; name="payload"\r\n\r\n{"text":"bench"}\r\n'
    printf -- '--XYZ\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n'
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    head -c "$1" /dev/zero | tr '\0' 'a'
    printf '\r\n--XYZ--\r\n'
  } >"$2"
}
multipart_of 26000000 "$work/multipart-26"
multipart_of 25000000 "$work/multipart-25"
{ printf '{"username":"admin","password":"'; head -c 1900000 /dev/zero | tr '\0' 'p'; printf '"}'; } >"$work/json"
chat="$edge/api/v1/communities/AAAAAAAAAAAAAAAAAAAAAA/channels/AAAAAAAAAAAAAAAAAAAAAA/chat/messages"

echo "router pid $pid, $conns connections per run, $(nproc) cores"
flood_header
flood "26 MB multipart to /auth/login" "$edge/auth/login" "$work/multipart-26" \
  -H 'Content-Type: multipart/form-data; boundary=XYZ'
flood "25 MB multipart to a chat post" "$chat" "$work/multipart-25" -H 'Content-Type: multipart/form-data; boundary=XYZ'
flood "25 MB multipart to a chat post, chunked" "$chat" "$work/multipart-25" \
  -H 'Content-Type: multipart/form-data; boundary=XYZ' -H 'Transfer-Encoding: chunked'
flood "25 MB multipart to a chat post, HTTP/2" "$chat" "$work/multipart-25" --http2 \
  -H 'Content-Type: multipart/form-data; boundary=XYZ'
flood "1.9 MB JSON to /auth/login, chunked" "$edge/auth/login" "$work/json" -H 'Content-Type: application/json' \
  -H 'Transfer-Encoding: chunked'
sleep 2
echo "router resident memory after the runs: $(( $(status_kib VmRSS) / 1024 )) MiB"
