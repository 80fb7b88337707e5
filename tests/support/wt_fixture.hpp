#pragma once
// The base of the end-to-end tests that talk WebTransport with the project's own client: a
// runtime of two threads and one client endpoint on it that accepts any server certificate (the
// processes under test serve their own self-signed ones).

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tests/runtime.hpp"
#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"
#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

class WebTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = runtime_.run(make_endpoint(runtime_.io().get_executor()));
    ASSERT_TRUE(client);
    endpoint_.emplace(std::move(*client));
  }
  void TearDown() override { endpoint_.reset(); }

  // `receive_slots`: the datagrams a session holds for a reader that lags.
  static boost::asio::awaitable<std::optional<vostrel_net::webtransport::ClientEndpoint>> make_endpoint(
      boost::asio::any_io_executor executor, std::size_t receive_slots = vostrel_net::webtransport::TransportSettings{}.datagram_receive_slots) {
    vostrel_net::webtransport::ClientConfig config;
    config.transport.datagram_receive_slots = receive_slots;
    config.verification = vostrel_net::webtransport::CertificateVerification::none();
    auto endpoint = vostrel_net::webtransport::ClientEndpoint::create(executor, config);
    if (!endpoint) co_return std::nullopt;
    co_return std::move(*endpoint);
  }

  // Runs the body on a strand of the runtime.
  void run(std::function<boost::asio::awaitable<void>()> body) {
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.io()), body(), boost::asio::use_future).get();
  }

  vostrel_common::testing::Runtime runtime_{2};
  std::optional<vostrel_net::webtransport::ClientEndpoint> endpoint_;
};

// The authentication message with a bearer access token of the shared API process for `username`.
inline vostrel_models::proto::AuthenticateRequest bearer(const std::string& username) {
  static std::deque<std::string> tokens;  // the request views its token
  vostrel_models::proto::AuthenticateRequest request;
  request.credential = vostrel_models::proto::BearerAuthenticate{tokens.emplace_back(shared_api().bearer_token(username))};
  return request;
}

}  // namespace vostrel_e2e
