#!/usr/bin/env bash
# Channel chat over TLS against a `vostrel-server api` of its own (fresh database on the local
# services, dropped afterwards), as the seeded admin:
#   1. text posts (multipart, no file) with wrk at 16 connections: posts per second, p50, p99;
#   2. one 10 MB upload with curl: seconds;
#   3. 8 concurrent 10 MB uploads: seconds and the server's peak resident memory (VmHWM, reset
#      first when allowed) above its resident size before; the same for one upload of 26,214,401
#      bytes, which is refused;
#   4. history of a channel of 25,025 messages: GET of page 1 and of page 1,000 (limit 25, the
#      cursor taken from the database), p50 and p99 with wrk at 4 connections.
#   bench/messaging/run.sh <e2e_api_launcher> [seconds per run]
# Use an optimised build without sanitizers for numbers worth comparing.
set -euo pipefail
seconds="${2:-10}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/under_api.sh"

base="$VOSTREL_E2E_API_URL"
pid="$VOSTREL_E2E_API_PID"
token="$VOSTREL_E2E_ADMIN_TOKEN"
db="$VOSTREL_E2E_DATABASE_URL"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status_kib() { awk -v k="$1:" '$1==k{print $2}' "/proc/$pid/status"; }
to_ms() { awk -v v="$1" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n}'; }
field() { awk -v k="$1" '$1==k{print $2}' "$2"; }
non2xx() { awk '/Non-2xx or 3xx responses/{print $NF; f=1} END{if(!f) print 0}' "$1"; }
sql() { psql -qtAX "$db" -c "$1"; }
b62() {
  python3 -c 'import sys,uuid
n=uuid.UUID(sys.argv[1]).int; a="0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"; s=""
while True:
    n,r=divmod(n,62); s=a[r]+s
    if n==0: break
print(s)' "$1"
}

home="$(sql "SELECT home_server FROM users WHERE username = 'admin'")"
community="$(sql "SELECT gen_random_uuid()")"
channel="$(sql "SELECT gen_random_uuid()")"
history="$(sql "SELECT gen_random_uuid()")"
sql "INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES ('$community', 'bench', false, 'admin@$home', '$home');
     INSERT INTO community_members VALUES ('$community', 'admin@$home', now());
     INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES
       ('$channel', '$community', 'posts', '[]', true), ('$history', '$community', 'history', '[]', true);
     INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, created_home_server, message_text)
       SELECT gen_random_uuid(), '$community', '$history', timestamptz '2026-01-01 00:00:00+00' + i * interval '1 millisecond',
              'admin', '$home', 'message ' || i FROM generate_series(1, 25025) AS i;
     ANALYZE chat_messages;" >/dev/null
posts="/api/v1/communities/$(b62 "$community")/channels/$(b62 "$channel")/chat/messages"
pages="/api/v1/communities/$(b62 "$community")/channels/$(b62 "$history")/chat/messages"
echo "server pid $pid, ${seconds}s per run, $(nproc) cores, resident at start $(( $(status_kib VmRSS) / 1024 )) MiB"
echo

echo "POST $posts (text only), 16 connections"
out="$work/posts"
VOSTREL_BENCH_POST_PATH="$posts" wrk -t4 -c16 -d"${seconds}s" --latency -s "$here/post.lua" "$base" >"$out"
[ "$(non2xx "$out")" = 0 ] || { echo "posts: $(non2xx "$out") answers were not 2xx" >&2; cat "$out" >&2; exit 1; }
printf '%10s %9s %9s\n' 'posts/s' 'p50 ms' 'p99 ms'
printf '%10s %9s %9s\n' "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" "$(to_ms "$(field 99% "$out")")"
echo

head -c 10000000 /dev/urandom >"$work/upload.bin"
upload() {
  curl -sk -o "$work/upload-$1.out" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $token" \
    -F 'payload={"message":{"text":"file"}};type=application/json' \
    -F "file=@$work/upload.bin;type=application/octet-stream" "$base$posts"
}
read -r code took < <(upload one)
[ "$code" = 201 ] || { echo "upload answered $code: $(cat "$work/upload-one.out")" >&2; exit 1; }
echo "one 10 MB upload: ${took}s"

echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || echo "(peak not reset: it counts from the server's start)"
before="$(status_kib VmRSS)"
start="$(date +%s.%N)"
for i in 1 2 3 4 5 6 7 8; do upload "$i" >"$work/code-$i" & done
wait
end="$(date +%s.%N)"
for i in 1 2 3 4 5 6 7 8; do
  read -r code _ <"$work/code-$i"
  [ "$code" = 201 ] || { echo "upload $i answered $code" >&2; exit 1; }
done
echo "8 concurrent 10 MB uploads: $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b - a}')s," \
  "peak resident $(( $(status_kib VmHWM) / 1024 )) MiB (before $(( before / 1024 )) MiB)"

# One byte over the attachment limit: read to the end and refused, never held in memory.
head -c 26214401 /dev/zero >"$work/upload.bin"
echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
before="$(status_kib VmRSS)"
read -r code took < <(upload big)
[ "$code" = 400 ] || { echo "the 26,214,401-byte upload answered $code" >&2; exit 1; }
echo "26,214,401-byte upload refused in ${took}s: peak resident $(( $(status_kib VmHWM) / 1024 )) MiB" \
  "(before $(( before / 1024 )) MiB)"
echo

# Page 1,000 starts after the 24,975th newest message.
cursor_row="$(sql "SELECT to_char(date_created AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), id
                   FROM chat_messages WHERE channel_id = '$history' ORDER BY date_created DESC, id DESC
                   OFFSET 24974 LIMIT 1")"
cursor="${cursor_row%%|*}%7C$(b62 "${cursor_row##*|}")"
echo "GET history, limit 25, 4 connections"
printf '%10s %10s %9s %9s\n' page 'req/s' 'p50 ms' 'p99 ms'
for page in 1 1000; do
  url="$base$pages?limit=25"
  [ "$page" = 1 ] || url="$url&cursor=$cursor"
  curl -skf -H "Authorization: Bearer $token" "$url" | grep -q '"messages":\[{' || { echo "page $page is empty" >&2; exit 1; }
  out="$work/page-$page"
  wrk -t4 -c4 -d"${seconds}s" --latency -H "Authorization: Bearer $token" "$url" >"$out"
  [ "$(non2xx "$out")" = 0 ] || { echo "page $page: not 2xx" >&2; exit 1; }
  printf '%10s %10s %9s %9s\n' "$page" "$(field Requests/sec: "$out")" "$(to_ms "$(field 50% "$out")")" \
    "$(to_ms "$(field 99% "$out")")"
done
