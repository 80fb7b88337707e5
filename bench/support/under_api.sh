# Sourced first by a load script whose first argument is e2e_api_launcher: unless the script runs
# under the launcher already, starts the local services and runs the script again under it, with
# the same arguments. The launcher starts a `vostrel-server api` on a database of its own and
# exports VOSTREL_E2E_API_URL, VOSTREL_E2E_API_PID, VOSTREL_E2E_ADMIN_TOKEN and
# VOSTREL_E2E_DATABASE_URL. With VOSTREL_BENCH_SERVER_CPUS set (a taskset list such as "0-3"),
# the launcher and so the server start confined to those CPUs; the script then places its load
# elsewhere itself.
if [ -z "${VOSTREL_E2E_API_URL:-}" ]; then
  vostrel_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bash "$vostrel_root/scripts/services.sh" start >/dev/null
  eval "$(bash "$vostrel_root/scripts/services.sh" env)"
  if [ -n "${VOSTREL_BENCH_SERVER_CPUS:-}" ]; then
    exec taskset -c "$VOSTREL_BENCH_SERVER_CPUS" "$1" bash "$0" "$@"
  fi
  exec "$1" bash "$0" "$@"
fi
