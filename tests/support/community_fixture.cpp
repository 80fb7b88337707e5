/*
 * Sets up and checks community scenarios against the shared API process. Users and communities are
 * addressed through HTTP requests, while roles are written straight into the database, and both
 * ways build on the same small text helpers for references, ids and JSON. Events are read from a
 * BrokerQueue filtered by community id and decoded into Event. Because reading consumes messages,
 * the order in which a test asks for events matters.
 */
#include "tests/support/community_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

#include <gtest/gtest.h>
#include <iostream>

#include "common/uuid.hpp"
#include "models/uuid7.hpp"

namespace vostrel_e2e {

namespace json = boost::json;
namespace proto = vostrel_models::proto;
using vostrel_models::uuid7::Uuid7;

std::string ref(const std::string& username) { return username + "@" + kDomain; }
// The result carries its own quotes and cast, so it goes into a statement unquoted. The id must be
// valid base62, as the parse result is dereferenced directly.
std::string sql_uuid(const std::string& base62) {
  return "'" + vostrel_common::Uuid{Uuid7::parse_base62(base62)->bytes()}.to_hyphenated() + "'::uuid";
}
// The serializer adds the outer quotes and the escapes: a"b becomes "a\"b".
std::string quoted(const std::string& text) { return json::serialize(json::value(text)); }
std::string owner_json(const std::string& username) {
  return R"({"username":)" + quoted(username) + R"(,"homeServer":")" + kDomain + R"("})";
}

HttpResponse call(const std::string& user, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body) {
  std::vector<std::string> headers;
  if (!user.empty()) headers.push_back("Authorization: Bearer " + shared_api().bearer_token(user));
  return request(method, shared_api().url(path), headers, body);
}

std::string community_body(const std::string& name, const std::string& owner, bool is_private) {
  return R"({"name":)" + quoted(name) + R"(,"isPrivate":)" + (is_private ? "true" : "false") +
         R"(,"allowsJoinRequests":false,"owner":)" + owner_json(owner) + "}";
}

std::string create_community(const std::string& name, const std::string& owner, bool is_private) {
  auto r = call("admin", "POST", "/api/v1/communities", community_body(name, owner, is_private));
  EXPECT_EQ(r.status, 201) << r.body;
  // EXPECT_EQ does not stop the test, so a fresh id stands in: later calls still get a well-formed
  // id, one that belongs to no community.
  if (r.status != 201) return Uuid7::generate().to_base62();
  return std::string(json::parse(r.body).at("id").as_string());
}

// Each call makes a new role whose name contains its id, so repeated grants do not share a role.
// `permissions` lands inside a single-quoted SQL literal and must not contain a single quote
// itself.
void grant_server_role(const std::string& user, const std::string& permissions) {
  const std::string role = vostrel_common::Uuid{Uuid7::generate().bytes()}.to_hyphenated();
  shared_api().sql("INSERT INTO server_roles (id, name, date_created, permissions) VALUES ('" + role + "', 'role " + role + "', now(), '" +
                   permissions + "'::jsonb)");
  shared_api().sql("INSERT INTO user_server_roles (user_ref, role_id) VALUES ('" + ref(user) + "', '" + role + "')");
}

void grant_community_role(const std::string& community_id, const std::string& user, const std::string& permissions) {
  const std::string role = vostrel_common::Uuid{Uuid7::generate().bytes()}.to_hyphenated();
  // sql_uuid() brings its own quotes, whereas the role id is quoted here.
  shared_api().sql("INSERT INTO community_roles (community_id, id, name, date_created, permissions) VALUES (" +
                   sql_uuid(community_id) + ", '" + role + "', 'role " + role + "', now(), '" + permissions +
                   "'::jsonb)");
  shared_api().sql("INSERT INTO user_community_roles (user_ref, community_id, role_id) VALUES ('" + ref(user) + "', " +
                   sql_uuid(community_id) + ", '" + role + "')");
}

// The statement must return at least one row, such as a SELECT count(*), since the first cell is
// read without a check.
std::string count(const std::string& statement) { return shared_api().sql(statement)[0][0]; }

std::optional<Event> next_event(BrokerQueue& queue, const std::string& community_id) {
  // Events of other communities met on the way are consumed too, so a later call on the same queue
  // cannot find them.
  auto m = queue.next([&](const BrokerMessage& message) { return message.header("community_id") == community_id; });
  EXPECT_TRUE(m) << "no event for community " << community_id;
  if (!m) return std::nullopt;
  // header() gives "" for both an absent and an empty user_ref; looking in the map tells the two
  // apart.
  Event event{m->header("event_type"), m->header("user_ref"), m->headers.contains("user_ref"),
              m->header("broker_envelope") == "true", {}, std::nullopt};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m->body.data());
  if (event.broker_envelope) {
    auto decoded = proto::SubscribeBrokerEnvelope::decode({bytes, m->body.size()});
    EXPECT_TRUE(decoded && decoded->client_envelope);
    if (!decoded || !decoded->client_envelope) return std::nullopt;
    event.envelope = std::move(*decoded->client_envelope);
    // Missing metadata becomes a default value, so a returned broker envelope has metadata set and
    // a plain server envelope has none.
    event.metadata = decoded->metadata.value_or(proto::EventMetadata{});
    return event;
  }
  auto decoded = proto::SubscribeServerEnvelope::decode({bytes, m->body.size()});
  EXPECT_TRUE(decoded);
  if (!decoded) return std::nullopt;
  event.envelope = std::move(*decoded);
  return event;
}

// A passing check takes the full three seconds. Read the expected events first, because a leftover
// one of this community would count as unexpected.
void expect_no_event(BrokerQueue& queue, const std::string& community_id) {
  auto m = queue.next([&](const BrokerMessage& message) { return message.header("community_id") == community_id; },
                      std::chrono::seconds(3));
  EXPECT_FALSE(m) << "unexpected event " << (m ? m->header("event_type") : "");
}

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be local to this file.
const Expect kUnauthorized{401, "vostrel.auth.unauthorized", ""};
const Expect kForbidden{403, "vostrel.auth.forbidden", "You do not have permission for this operation."};
const Expect kNotFound{404, "vostrel.resource.not_found", "The requested resource was not found."};
const Expect kBadFormat{400, "vostrel.user_ref.invalid", "Invalid user reference format."};

void expect_refusal(const HttpResponse& r, const Expect& e, const std::string& name) {
  EXPECT_EQ(r.status, e.status) << name << ": " << r.body;
  EXPECT_EQ(code_of(r), e.code) << name;
  if (!e.message.empty()) {
    EXPECT_EQ(message_of(r), e.message) << name;
  }
}

// A derived fixture that overrides TearDown has to call this one to keep the log output. Only the
// last 6000 characters are shown: a log of 10000 is printed from offset 4000, a shorter one whole.
void ServerLogOnFailure::TearDown() {
  if (!HasFailure()) return;
  const std::string log = shared_api().log();
  std::cerr << "--- server log (end) ---\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << '\n';
}

}  // namespace vostrel_e2e
