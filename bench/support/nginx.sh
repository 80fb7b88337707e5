# Sourced by a load script that measures the server beside nginx (Debian's, installed by
# scripts/install-deps.sh) doing the same job: nginx runs as its own master with one worker per
# CPU given to the server, on those CPUs, with the same certificate, and logs each request to
# its access log as the server logs each one (buffered, as the server's writer is).
#   start_nginx <dir> <server block lines>   starts it (its files in <dir>), sets nginx_pid
#   nginx_ticks                              user and system CPU ticks of the master and workers
#   stop_nginx
#   write_nginx_conf <dir> <workers> <server block lines> [single]
#                                            only writes <dir>/nginx.conf; "single" runs nginx as
#                                            one process without a master (for a profiler)
#   key_set_block <port> <server dir> <body> the server block answering /.well-known/jwks.json
#                                            with <body> from memory, on the server's certificate
#   proxy_block <port> <server dir> <api>    the server block passing every request to the API at
#                                            <api> (host:port) over kept-alive TLS, as the router does
source "$(dirname "${BASH_SOURCE[0]}")/ticks.sh"
nginx_pid=""

write_nginx_conf() {
  local dir="$1" workers="$2" server_block="$3" single=""
  [ "${4:-}" = single ] && single="master_process off;"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
$single
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log $dir/access.log combined buffer=64k flush=1s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  ssl_protocols TLSv1.2 TLSv1.3;
  $server_block
}
CONF
}

start_nginx() {
  local dir="$1" server_block="$2" workers
  workers="$(taskset -c "${VOSTREL_BENCH_SERVER_CPUS:-0-$(($(nproc) - 1))}" nproc)"
  write_nginx_conf "$dir" "$workers" "$server_block"
  local on=()
  [ -n "${VOSTREL_BENCH_SERVER_CPUS:-}" ] && on=(taskset -c "$VOSTREL_BENCH_SERVER_CPUS")
  "${on[@]}" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/out.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    [ "$(wc -w <"/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null || echo 0)" -ge "$workers" ] && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/out.log" "$dir/error.log" >&2 2>/dev/null
  return 1
}

key_set_block() {
  local port="$1" server_dir="$2" body="$3"
  case "$body" in *"'"*|*'$'*|*'\'*) echo "the answer holds a character nginx's return would change" >&2; return 1;; esac
  echo "server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $server_dir/cert.pem;
    ssl_certificate_key $server_dir/key.pem;
    location = /.well-known/jwks.json { default_type application/json; return 200 '$body'; }
  }"
}

proxy_block() {
  local port="$1" server_dir="$2" api="$3"
  echo "upstream api { server $api; keepalive 64; }
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $server_dir/cert.pem;
    ssl_certificate_key $server_dir/key.pem;
    location / {
      proxy_pass https://api;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host \$host;
      proxy_set_header X-Forwarded-Port \$server_port;
      proxy_ssl_session_reuse on;
    }
  }"
}

nginx_ticks() { family_ticks "$nginx_pid"; }

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
