/*
 * Brings the API service up and serves it over HTTPS. Start-up runs strictly in sequence, each
 * step relying on the earlier ones: key check, migrations, pool, purge task, default data, object
 * storage. A failure in any step but the default data ends it with an error. The finished value is
 * then given to the serving coroutine, which reads the TLS files, builds the routes, binds the
 * listener and serves.
 */
#include "api/server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "api/expiry_purge.hpp"
#include "api/routes.hpp"
#include "auth/signing_keys.hpp"
#include "db/from_config.hpp"
#include "db/migrate.hpp"
#include "net/http/server.hpp"
#include "net/rest/pipeline.hpp"

namespace vostrel_api::server {

constexpr std::string_view kLogTarget = "vostrel_api::server";

using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

// Logs the failure and returns it as one error. The two texts are separate because the log line
// may say more: a migration failure logs \"aborting startup\", while the returned error reads
// \"postgres migrations failed: \" plus the cause.
std::unexpected<ErrorChain> fail_logged(std::string_view log_text, std::string_view error_label, std::string error) {
  vostrel_common::log::error(kLogTarget, log_text, {{"error", error}});
  return std::unexpected(ErrorChain(fmt::format("{}: {}", error_label, error)));
}

}  // namespace

void start_purge_task(boost::asio::any_io_executor executor, vostrel_db::PoolPtr pool,
                      vostrel_events::ChannelEventsProducer producer, std::string server_domain) {
  boost::asio::co_spawn(std::move(executor),
                        run_expiry_purge(std::move(pool), std::move(producer), std::move(server_domain)),
                        boost::asio::detached);
}

boost::asio::awaitable<Result<ApiServer>> ApiServer::from_config(vostrel_config::VostrelConfig config) {
  if (auto keys = vostrel_auth::signing_keys::validate_config(config.auth); !keys) {
    co_return fail_logged("invalid auth signing key configuration", "invalid auth signing key configuration",
                          keys.error().text());
  }

  // Migrations use the database URL directly, as the pool does not exist yet. They must finish
  // before the purge task and the default data touch the tables.
  auto migrated = co_await vostrel_db::run_migrations_from_url(config.database.url);
  if (!migrated) {
    co_return fail_logged("postgres migrations failed; aborting startup", "postgres migrations failed",
                          migrated.error().text());
  }
  vostrel_common::log::info(kLogTarget, "postgres migrations ready (applied or already up-to-date)");

  auto pool = vostrel_db::create_pool(config);
  if (!pool) co_return fail_logged("postgres pool unavailable", "postgres pool unavailable", pool.error().text());
  vostrel_common::log::info(kLogTarget, "postgres pool ready");

  // This connection belongs to the purge task alone; the REST operations get another one when the
  // routes are built.
  auto purge_producer = co_await vostrel_events::ChannelEventsProducer::connect(config.rabbitmq.url);
  if (!purge_producer) co_return std::unexpected(std::move(purge_producer.error()).context("events producer for purge"));
  // The pool and the domain are passed as copies, because both are still needed for the value
  // returned at the end. The task shares this coroutine's executor.
  start_purge_task(co_await boost::asio::this_coro::executor, *pool, std::move(*purge_producer),
                   config.auth.server_domain);

  co_await vostrel_db::default_data::bootstrap_default_data(*pool, config);

  auto storage = vostrel_storage::ObjectStorage::try_new(config.object_storage);
  if (!storage) {
    co_return fail_logged("object storage client unavailable", "object storage unavailable",
                          storage.error().message());
  }
  co_return ApiServer(std::move(config), std::move(*pool), std::move(*storage));
}

boost::asio::awaitable<Result<void>> ApiServer::run(ApiServer server, std::string bind,
                                                    std::function<void(std::uint16_t)> on_listening) {
  // Read first, so a missing certificate or key ends the run before a broker connection is opened
  // or a port is bound.
  auto pem = vostrel_net::http::read_tls_files(std::string(server.config_.tls.cert_path()),
                                               std::string(server.config_.tls.key_path()));
  if (!pem) co_return std::unexpected(std::move(pem.error()));

  auto service = co_await routes::api_routes(server.config_, server.pool_, server.object_storage_);
  if (!service) co_return std::unexpected(std::move(service.error()));

  auto listener =
      vostrel_net::http::HttpServer::bind(co_await boost::asio::this_coro::executor, bind, *pem, *service);
  if (!listener) co_return std::unexpected(std::move(listener.error()).context("HTTP server"));
  // Calling an empty std::function throws, so the callback is tested first. By now the port is
  // bound, which lets a caller that asked for port 0 learn the real one.
  if (on_listening) on_listening((*listener)->port());
  co_await (*listener)->serve();
  co_return Result<void>{};
}

}  // namespace vostrel_api::server
