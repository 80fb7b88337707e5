#!/usr/bin/env bash
# Starts, stops or checks the local PostgreSQL, RabbitMQ and S3 store on loopback.
#   scripts/services.sh start|stop|status|env
# Data lives under $VOSTREL_RUN_DIR (default /var/tmp/vostrel). Starting twice is harmless.
# `env` prints the variables the server's tests read to find the services.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUN_DIR="${VOSTREL_RUN_DIR:-/var/tmp/vostrel}"
PG_PORT="${VOSTREL_PG_PORT:-55432}"
MQ_PORT="${VOSTREL_MQ_PORT:-55672}"
MQ_DIST_PORT="${VOSTREL_MQ_DIST_PORT:-55673}"
S3_PORT="${VOSTREL_S3_PORT:-55869}"
PG_BIN="/usr/lib/postgresql/15/bin"
PG_DATA="$RUN_DIR/postgres"
MQ_BASE="$RUN_DIR/rabbitmq"
MQ_NODE="vostrel@localhost"
S3_DIR="$RUN_DIR/s3"

mq() {  # rabbitmqctl/server as the broker's own user, with our node's settings
  env RABBITMQ_NODENAME="$MQ_NODE" RABBITMQ_NODE_PORT="$MQ_PORT" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
      RABBITMQ_DIST_PORT="$MQ_DIST_PORT" RABBITMQ_MNESIA_BASE="$MQ_BASE/mnesia" \
      RABBITMQ_LOG_BASE="$MQ_BASE/log" RABBITMQ_PID_FILE="$MQ_BASE/pid" \
      RABBITMQ_CONFIG_FILE="$MQ_BASE/rabbitmq" RABBITMQ_ENABLED_PLUGINS_FILE="$MQ_BASE/enabled_plugins" \
      RABBITMQ_CONF_ENV_FILE="$MQ_BASE/rabbitmq-env.conf" ERL_EPMD_ADDRESS=127.0.0.1 HOME=/var/lib/rabbitmq "$@"
}

wait_for() {  # wait_for <name> <seconds> <command...>
  local name=$1 secs=$2; shift 2
  for ((i = 0; i < secs * 4; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  echo "service did not come up: $name" >&2
  return 1
}

pg_up() { "$PG_BIN/pg_isready" -h 127.0.0.1 -p "$PG_PORT" -q; }
mq_up() { (exec 3<>"/dev/tcp/127.0.0.1/$MQ_PORT") 2>/dev/null && mq rabbitmqctl -q await_startup; }
s3_up() { curl -sf -o /dev/null "http://127.0.0.1:$S3_PORT/"; }

start_pg() {
  if pg_up; then ensure_pg_database; return; fi
  mkdir -p "$RUN_DIR"
  if [ ! -f "$PG_DATA/PG_VERSION" ]; then
    install -d -o postgres -g postgres "$PG_DATA"
    runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_DATA" -U vostrel -A trust -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_DATA/server.log" -w -t 30 \
    -o "-p $PG_PORT -c listen_addresses=127.0.0.1 -k $PG_DATA -c max_connections=400 -c fsync=off" start >/dev/null
  wait_for postgresql 30 pg_up || return 1
  ensure_pg_database
}

# The database the example configuration names; the tests make databases of their own.
ensure_pg_database() {
  "$PG_BIN/psql" -h 127.0.0.1 -p "$PG_PORT" -U vostrel -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = 'vostrel'" | grep -q 1 ||
    "$PG_BIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U vostrel vostrel
}

start_mq() {
  mq_up && return 0
  install -d -o rabbitmq -g rabbitmq "$MQ_BASE" "$MQ_BASE/log" "$MQ_BASE/mnesia"
  [ -f "$MQ_BASE/enabled_plugins" ] || { echo "[]." > "$MQ_BASE/enabled_plugins"; chown rabbitmq "$MQ_BASE/enabled_plugins"; }
  [ -f "$MQ_BASE/rabbitmq.conf" ] || { printf 'loopback_users = none\n' > "$MQ_BASE/rabbitmq.conf"; chown rabbitmq "$MQ_BASE/rabbitmq.conf"; }
  # The broker's start script runs under su, whose session drops the soft descriptor limit to 1024
  # (about 830 client connections); its environment file raises it again, as far as the hard limit allows.
  printf '%s\n' 'ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true' > "$MQ_BASE/rabbitmq-env.conf"
  mq rabbitmq-server -detached >/dev/null 2>&1 || true
  wait_for rabbitmq 90 mq_up
}

# The queues of the tests' and benchmarks' one-off instances ("e2e-…", "bench-…", …) expire once
# nothing has used them for two minutes. An instance's queue is durable and outlives it on purpose
# (the same instance picks it up when it comes back), but these never come back. Auto-delete
# spares a queue that never had a consumer: an instance stopped between declaring its queue and
# consuming from it (right after it started, say) left one bound to the shared exchanges, which
# filled with every later test's events.
ensure_mq_policy() {
  mq rabbitmqctl -q set_policy --apply-to queues one-off-instances \
    '^(subscribe|voicehost|videohost):(e2e|bench|browser|readme)-' '{"expires":120000}' >/dev/null
}

start_s3() {
  s3_up && return 0
  mkdir -p "$S3_DIR"
  local bin="$ROOT/node_modules/.bin/s3rver"
  [ -x "$bin" ] || { echo "service did not come up: s3rver (run scripts/install-deps.sh)" >&2; return 1; }
  nohup "$bin" --directory "$S3_DIR" --address 127.0.0.1 --port "$S3_PORT" \
    --configure-bucket vostrel --silent >"$RUN_DIR/s3rver.log" 2>&1 &
  echo $! > "$RUN_DIR/s3rver.pid"
  wait_for s3rver 30 s3_up
}

stop_all() {
  [ -f "$PG_DATA/postmaster.pid" ] && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DATA" -m fast stop >/dev/null 2>&1
  mq_up && mq rabbitmqctl -q stop >/dev/null 2>&1
  if [ -f "$RUN_DIR/s3rver.pid" ]; then kill "$(cat "$RUN_DIR/s3rver.pid")" 2>/dev/null; rm -f "$RUN_DIR/s3rver.pid"; fi
  return 0
}

print_env() {
  cat <<ENV
export VOSTREL_TEST_DATABASE_URL=postgres://vostrel@127.0.0.1:$PG_PORT/postgres
export VOSTREL_TEST_RABBITMQ_URL=amqp://guest:guest@127.0.0.1:$MQ_PORT/%2f
export VOSTREL_TEST_S3_ENDPOINT=http://127.0.0.1:$S3_PORT
export VOSTREL_TEST_S3_BUCKET=vostrel
export VOSTREL_RABBITMQ_NODE=$MQ_NODE
ENV
}

case "${1:-}" in
  start)
    failed=0
    start_pg || failed=1
    { start_mq && ensure_mq_policy; } || failed=1
    start_s3 || failed=1
    exit $failed ;;
  stop) stop_all ;;
  status)
    st=0
    pg_up && echo "postgresql: up on 127.0.0.1:$PG_PORT" || { echo "postgresql: down"; st=1; }
    mq_up && echo "rabbitmq: up on 127.0.0.1:$MQ_PORT" || { echo "rabbitmq: down"; st=1; }
    s3_up && echo "s3rver: up on 127.0.0.1:$S3_PORT" || { echo "s3rver: down"; st=1; }
    exit $st ;;
  env) print_env ;;
  rabbitmqctl) shift; mq rabbitmqctl "$@" ;;
  *) echo "usage: $0 start|stop|status|env|rabbitmqctl ARGS" >&2; exit 2 ;;
esac
