#include "db/channel.hpp"

namespace vostrel_db::channel {

using boost::asio::awaitable;
using E = ChannelRepoError;
using Kind = ChannelRepoErrorKind;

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

std::expected<Channel, E> row_to_channel(const Row& row, Uuid7 community_id) {
  auto caps_text = row.json("capabilities");
  if (!caps_text) return std::unexpected(E(caps_text.error()));
  auto caps = vostrel_models::channels::capabilities_from_stored(*caps_text);
  if (!caps) return std::unexpected(E(Kind::Json, caps.error()));
  auto id = row.uuid("id");
  if (!id) return std::unexpected(E(id.error()));
  auto name = row.text("name");
  if (!name) return std::unexpected(E(name.error()));
  auto description = row.opt_text("description");
  if (!description) return std::unexpected(E(description.error()));
  auto is_public = row.boolean("is_public");
  if (!is_public) return std::unexpected(E(is_public.error()));
  Channel channel;
  channel.id = Uuid7(*id);
  channel.community_id = community_id;
  channel.name = std::move(*name);
  channel.description = std::move(*description);
  channel.is_public = *is_public;
  channel.capabilities = std::move(*caps);
  return channel;
}

awaitable<std::expected<std::optional<Channel>, E>> get_channel_by_id(PoolPtr pool, Uuid7 community_id,
                                                                      Uuid7 channel_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT id, name, description, is_public, capabilities FROM channels WHERE community_id = $1 AND id = $2",
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<Channel>{};
  auto channel = row_to_channel(r->row(0), community_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return std::optional<Channel>(std::move(*channel));
}

awaitable<std::expected<std::vector<Channel>, E>> list_channels(PoolPtr pool, Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT id, name, description, is_public, capabilities FROM channels WHERE community_id = $1 ORDER BY name ASC",
      params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<Channel> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto channel = row_to_channel(r->row(i), community_id);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    out.push_back(std::move(*channel));
  }
  co_return out;
}

}  // namespace vostrel_db::channel
