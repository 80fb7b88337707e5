# Sourced first by a load script whose first argument is e2e_api_launcher: unless the script runs
# under the launcher already, starts the local services and runs the script again under it, with
# the same arguments. The launcher starts a `vostrel-server api` on a database of its own and
# exports VOSTREL_E2E_API_URL, VOSTREL_E2E_API_PID, VOSTREL_E2E_ADMIN_TOKEN and
# VOSTREL_E2E_DATABASE_URL (the database through PostgreSQL's Unix-domain socket unless
# VOSTREL_BENCH_DATABASE_TRANSPORT=tcp). With VOSTREL_BENCH_SERVER_CPUS set (a taskset list such as "0-3"),
# the launcher and so the server start confined to those CPUs; the script then places its load
# elsewhere itself.
if [ -z "${VOSTREL_E2E_API_URL:-}" ]; then
  vostrel_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bash "$vostrel_root/scripts/services.sh" start >/dev/null
  eval "$(bash "$vostrel_root/scripts/services.sh" env)"
  # The server (and pgbench beside it) reach the local PostgreSQL through its Unix-domain socket,
  # as a server on the database's machine would; VOSTREL_BENCH_DATABASE_TRANSPORT=tcp keeps loopback TCP.
  if [ "${VOSTREL_BENCH_DATABASE_TRANSPORT:-socket}" = socket ]; then
    read -r pg_user pg_dir pg_port < <(psql -Atc "SELECT current_user || ' ' ||
      split_part(current_setting('unix_socket_directories'), ',', 1) || ' ' || current_setting('port')" \
      "$VOSTREL_TEST_DATABASE_URL") && [ -n "$pg_dir" ] ||
      { echo "cannot ask PostgreSQL for its socket directory" >&2; exit 1; }
    export VOSTREL_TEST_DATABASE_URL="postgresql://$pg_user@/postgres?host=$pg_dir&port=$pg_port"
  fi
  if [ -n "${VOSTREL_BENCH_SERVER_CPUS:-}" ]; then
    exec taskset -c "$VOSTREL_BENCH_SERVER_CPUS" "$1" bash "$0" "$@"
  fi
  exec "$1" bash "$0" "$@"
fi

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
