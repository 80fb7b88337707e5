#include "tests/support/media_fixture.hpp"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/uuid.hpp"
#include "events/headers.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/subscribe_harness.hpp"

namespace vostrel_e2e::media {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;

std::string tag() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1'000'000'000);
}

std::string base62_of(std::string hyphenated) {
  std::erase(hyphenated, '-');
  vostrel_models::uuid7::Uuid7::Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(hyphenated.substr(2 * i, 2), nullptr, 16));
  return vostrel_models::uuid7::Uuid7(bytes).to_base62();
}

MediaChannel new_channel(std::string_view capability) {
  auto& api = shared_api();
  auto rows = api.sql("SELECT community_id FROM channels LIMIT 1");
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return {};
  const std::string id = vostrel_common::uuid_v4().to_hyphenated();
  const std::string kind(capability);
  api.sql("INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES ('" + id + "', '" +
          rows[0][0] + "', '" + kind + "-" + tag() + "', '[\"" + kind + "\"]', true)");
  return {base62_of(rows[0][0]), base62_of(id), id};
}

std::string new_user(const MediaChannel* granted, std::string_view entity, std::string_view action) {
  auto& api = shared_api();
  const std::string name = create_user(api, false);
  if (granted) {
    const std::string role = vostrel_common::uuid_v4().to_hyphenated();
    api.sql("INSERT INTO server_roles (id, name, date_created, permissions) VALUES ('" + role + "', 'media-" + tag() +
            "', NOW(), '[{\"entity\":\"" + std::string(entity) + "\",\"action\":\"" + std::string(action) + "\",\"instance\":\"" +
            granted->community + "/" + granted->channel + "\"}]')");
    api.sql("INSERT INTO user_server_roles (user_ref, role_id) VALUES ('" + name + "@" + kDomain + "', '" + role + "')");
  }
  return name;
}

proto::AuthenticateRequest bearer(const std::string& username) {
  static std::deque<std::string> tokens;  // the request views its token
  proto::AuthenticateRequest request;
  request.credential = proto::BearerAuthenticate{tokens.emplace_back(shared_api().bearer_token(username))};
  return request;
}

asio::awaitable<std::optional<ChannelEvents>> ChannelEvents::open(std::string exchange, std::string channel) {
  auto connection = co_await amqp::Connection::open(rabbitmq_url());
  if (!connection) co_return std::nullopt;
  auto ch = co_await (*connection)->open_channel();
  if (!ch) co_return std::nullopt;
  auto queue = co_await ch->declare_queue("e2e-media-events-" + tag(), amqp::QueueOptions{.exclusive = true, .auto_delete = true});
  if (!queue) co_return std::nullopt;
  if (!co_await ch->bind_queue(*queue, exchange, "")) co_return std::nullopt;
  auto stream = co_await ch->consume(*queue, "e2e-" + *queue);
  if (!stream) co_return std::nullopt;
  co_return ChannelEvents(std::move(*connection), std::move(*ch), std::move(*stream), std::move(channel));
}

asio::awaitable<std::vector<std::string>> ChannelEvents::next_types(std::size_t count, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> types;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (types.size() < count) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto got = co_await (stream_.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) break;
    auto& delivery = std::get<0>(got);
    if (!delivery || !*delivery) break;
    if (!(*delivery)->headers) continue;
    auto routing = vostrel_events::headers::parse_amqp_headers(*(*delivery)->headers);
    if (routing.channel_id == channel_) types.emplace_back(routing.event_type);
  }
  co_return types;
}

asio::awaitable<std::optional<wt::ClientEndpoint>> make_client_endpoint(asio::any_io_executor executor) {
  wt::ClientConfig config;
  config.verification = wt::CertificateVerification::none();
  auto endpoint = wt::ClientEndpoint::create(executor, config);
  if (!endpoint) co_return std::nullopt;
  co_return std::move(*endpoint);
}

}  // namespace vostrel_e2e::media
