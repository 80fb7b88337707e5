#include "db/channel.hpp"

namespace vostrel_db::channel {

using boost::asio::awaitable;
using E = ChannelRepoError;

std::string ChannelRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::User: return "user: " + cause;
    case Kind::ServerRole: return "server role: " + cause;
    case Kind::CommunityRole: return "community role: " + cause;
  }
  return cause;
}

awaitable<std::expected<Uuid7, E>> insert_channel(PoolPtr pool, Uuid7 community_id, CreateChannelRequest request) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  const auto id = Uuid7::generate();
  auto caps = vostrel_models::channels::capabilities_to_stored(request.capabilities);
  auto r = co_await conn->query(
      "INSERT INTO channels (id, community_id, name, description, is_public, capabilities) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      params(Param::uuid(id.bytes()), Param::uuid(community_id.bytes()), Param::text(request.name),
             Param::opt_text(request.description), Param::boolean(request.is_public), Param::jsonb(caps)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return id;
}

}  // namespace vostrel_db::channel
