#pragma once
// What the community and channel end-to-end tests share: requests as a user of the shared API
// process, communities made through the API, the community exchange's events, and refusals.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "models/proto/messages.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/broker_queue.hpp"

namespace vostrel_e2e {

inline constexpr const char* kCommunityExchange = "vostrel.events.community";

// "username@<test domain>".
std::string ref(const std::string& username);
// A base62 id as a PostgreSQL uuid literal.
std::string sql_uuid(const std::string& base62);
// A JSON string literal.
std::string quoted(const std::string& text);
// The JSON user reference of a local user.
std::string owner_json(const std::string& username);

// A request as `user` (no token when empty) to a path of the shared API process.
HttpResponse call(const std::string& user, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt);

std::string community_body(const std::string& name, const std::string& owner, bool is_private);
// A community created by the admin for `owner`; its id.
std::string create_community(const std::string& name, const std::string& owner, bool is_private);
// A server role of its own holding `permissions` (a JSON array of grants) given to `user`.
void grant_server_role(const std::string& user, const std::string& permissions);
// A community role of its own holding `permissions` given to `user` (no membership implied).
void grant_community_role(const std::string& community_id, const std::string& user, const std::string& permissions);
// The first column of the first row of a statement on the shared process's database.
std::string count(const std::string& statement);

struct Event {
  std::string type;      // the event_type header
  std::string user_ref;  // the user_ref header
  bool has_user_ref = false;
  bool broker_envelope = false;  // the broker_envelope header is "true"
  vostrel_models::proto::SubscribeServerEnvelope envelope;
  std::optional<vostrel_models::proto::EventMetadata> metadata;  // of a broker envelope
};
// The next event of the community; fails the test when none comes.
std::optional<Event> next_event(BrokerQueue& queue, const std::string& community_id);
// The next event of the community whose payload is T, skipping events of other types (a fresh
// community's own, for instance); its `user_ref` header into `user_ref` when given.
template <class T>
std::optional<T> next_event_of(BrokerQueue& queue, const std::string& community_id, std::string* user_ref = nullptr) {
  for (int i = 0; i < 8; ++i) {
    auto event = next_event(queue, community_id);
    if (!event) return std::nullopt;
    if (const auto* payload = std::get_if<T>(&event->envelope.payload)) {
      EXPECT_EQ(event->type, T::kName);
      if (user_ref) *user_ref = event->user_ref;
      return *payload;
    }
  }
  ADD_FAILURE() << "no " << T::kName << " event";
  return std::nullopt;
}
// No further event of the community within a few seconds.
void expect_no_event(BrokerQueue& queue, const std::string& community_id);

struct Expect {
  long status;
  std::string code;
  std::string message;  // "" to leave it unchecked
};
extern const Expect kUnauthorized;
extern const Expect kForbidden;
extern const Expect kNotFound;
extern const Expect kBadFormat;
void expect_refusal(const HttpResponse& r, const Expect& e, const std::string& name);

// A test that shows the end of the shared server's log when it failed.
class ServerLogOnFailure : public ::testing::Test {
 protected:
  void TearDown() override;
};

}  // namespace vostrel_e2e
