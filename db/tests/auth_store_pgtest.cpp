// Refresh-token storage, federated-server records and DPoP/real-time authentication against
// the real PostgreSQL.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/jwt_service.hpp"
#include "common/uuid.hpp"
#include "db/federated_dpop_auth.hpp"
#include "db/federated_server.hpp"
#include "db/refresh_token.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using namespace vostrel_auth;
using boost::asio::awaitable;
using testing::run;
using testing::sql_count;

// Exercises token rotation, peer records and streaming authentication through the repository
// calls, then checks their results or counts rows with plain SQL. Helpers plant users and peers
// directly in the tables, and `AuthFixture` signs the tokens and proofs that the resolver is asked
// to accept or refuse. Token and peer calls take the time as an argument, so expiry and stale
// versions are tested without waiting. Times are cut to microseconds, the resolution PostgreSQL
// keeps, so a stored time can be compared for equality. The tests use separate user names and
// domains, which keeps their counts independent.
Timestamp now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Planting the same user again changes nothing. Both values are pasted between single quotes, so
// they must not contain one. The tests then refer to the user as `username@home`.
void add_user(const std::string& username, const std::string& home) {
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + username + "', '" + home +
               "', now()) ON CONFLICT DO NOTHING");
}

// `insert_refresh_token` works inside a caller's transaction, so this helper supplies one. The
// parameters are taken by value because the coroutine still needs them after it has suspended.
awaitable<std::pair<std::string, Timestamp>> issue(PoolPtr pool, std::string user_ref, Timestamp at) {
  auto conn = co_await pool->acquire();
  auto tx = co_await Transaction::begin(std::move(*conn));
  auto issued = co_await refresh_token::insert_refresh_token(*tx, user_ref, at);
  EXPECT_TRUE(issued);
  // Without the commit the token would be invisible to a rotation running on another connection.
  co_await tx->commit();
  co_return *issued;
}

TEST(RefreshTokenStore, RotationSpendsTheTokenOnce) {
  add_user("rt1", "chat.test");
  Timestamp t = now();
  auto [token, expires] = run(issue(testing::pool(), "rt1@chat.test", t));
  // The lifetime counts from the time passed in: 7 days of 86,400 seconds make 604,800.
  EXPECT_EQ(expires, t + std::chrono::seconds(604800));
  auto rotated = run(refresh_token::rotate_refresh_token(testing::pool(), token, t));
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(rotated->user_ref, "rt1@chat.test");
  EXPECT_NE(rotated->token, token);
  // The time is the same `t` as before, so expiry cannot explain this refusal: the first rotation
  // spent the token.
  auto again = run(refresh_token::rotate_refresh_token(testing::pool(), token, t));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid or expired refresh token");
  // Expiry is strict: a token whose expires_at equals now is refused, and stays stored.
  auto at_expiry = run(refresh_token::rotate_refresh_token(testing::pool(), rotated->token, rotated->expires_at));
  EXPECT_EQ(at_expiry.error().kind, refresh_token::RefreshTokenErrorKind::InvalidToken);
  // Going back to `t` works only because the refused attempt did not consume the token. This call
  // does spend it, so it has to come after the expiry check.
  EXPECT_TRUE(run(refresh_token::rotate_refresh_token(testing::pool(), rotated->token, t)));
}

TEST(RefreshTokenStore, ConcurrentRotationsOfOneTokenHaveOneWinner) {
  add_user("rt2", "chat.test");
  Timestamp t = now();
  for (int round = 0; round < 5; ++round) {
    // A new token for each round, since the previous one was spent by its winner.
    auto [token, expires] = run(issue(testing::pool(), "rt2@chat.test", t));
    using namespace boost::asio::experimental::awaitable_operators;
    // `&&` runs both rotations concurrently and waits for both. A refusal is a returned value, not
    // an exception, so it does not cancel the other side. Token and time go in as parameters,
    // which the coroutine frame copies, while captures would live only as long as the lambda
    // object.
    auto both = run([](std::string tok, Timestamp at) -> awaitable<std::pair<bool, bool>> {
      auto [a, b] = co_await (refresh_token::rotate_refresh_token(testing::pool(), tok, at) &&
                              refresh_token::rotate_refresh_token(testing::pool(), tok, at));
      co_return std::pair{a.has_value(), b.has_value()};
    }(token, t));
    // Unequal means exactly one success: the check fails when both rotations win and also when
    // neither does.
    EXPECT_NE(both.first, both.second) << "round " << round;
  }
}

TEST(RefreshTokenStore, ConcurrentLoginsOfOneUserKeepTheCap) {
  add_user("rt3", "chat.test");
  // Counts this user's stored rows afresh at each call, so it sees what the logins of the round
  // left behind.
  const auto tokens = [] {
    return sql_count("SELECT count(*) AS n FROM refresh_tokens WHERE user_ref = 'rt3@chat.test'");
  };
  for (int round = 0; round < 6; ++round) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ok = run([](Timestamp at) -> awaitable<int> {
      auto login = [at] { return refresh_token::issue_refresh_token(testing::pool(), "rt3@chat.test", at); };
      // The chained `&&` flattens its results into one tuple, hence four bindings for four
      // concurrent logins.
      auto [a, b, c, d] = co_await (login() && login() && login() && login());
      for (const auto* r : {&a, &b, &c, &d})
        if (!*r) ADD_FAILURE() << r->error().text();
      co_return a.has_value() + b.has_value() + c.has_value() + d.has_value();
    }(now()));
    // A login over the cap still succeeds; it is older tokens that have to make room.
    EXPECT_EQ(ok, 4) << "round " << round;
    // The count goes 4, 8, then stays at 10: after the third round 12 tokens were issued and 10
    // remain. Equality catches a race that leaves too many as well as one that removes too many.
    EXPECT_EQ(tokens(), std::min(4 * (round + 1), 10)) << "round " << round;
  }
}

// The test keeps the whole key pair so that it can sign as the peer; only the public half is
// written to the table.
struct Peer {
  jose::Key key = jose::Key::generate_p256();
  std::string role_id_hex;
};

// Writes the row directly, so a test can choose any inbound state, even one the repository cannot
// read, and can leave out the default role. An empty `jwks_sql` stores the peer's own public key
// as a one-element array; otherwise the text is used as an SQL expression and must bring its own
// quotes and cast.
Peer add_peer(const std::string& domain, const std::string& state, const std::string& jwks_sql, bool with_role = true) {
  Peer p;
  std::string role = "NULL";
  if (with_role) {
    auto id = vostrel_common::uuid_v7().to_hyphenated();
    testing::sql("INSERT INTO server_roles (id, name, permissions, date_created) VALUES ('" + id + "', 'peer " + domain +
                 "', '[]'::jsonb, now())");
    // The quotes belong to the value and not to the INSERT below, because the other case is the
    // bare keyword NULL.
    role = "'" + id + "'";
  }
  std::string jwks = jwks_sql.empty() ? "'[" + jose::jwk_to_json(p.key.public_jwk()) + "]'::jsonb" : jwks_sql;
  testing::sql("INSERT INTO federated_servers (domain, default_role_id, inbound_state, outbound_state, jwks, "
               "date_created, date_updated) VALUES ('" + domain + "', " + role + ", '" + state + "', 'UNVALIDATED', " +
               jwks + ", now(), now())");
  return p;
}

TEST(FederatedServerStore, ReadsRecordsAndKeySets) {
  Peer p = add_peer("peer-read.test", "FEDERATED", "");
  // The row is stored in lower case and asked for in mixed case: the lookup must ignore case.
  auto found = run(federated_server::get_federated_server_with_jwks_by_domain(testing::pool(), "PEER-READ.test"));
  // Two layers: the outer value says that the query worked, the inner one that a row was found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->detail.domain, "peer-read.test");
  auto keys = federated_server::jwks_from_value((*found)->jwks_json);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front(), p.key.public_jwk());
  // An unknown domain is a successful read with nothing in it, not an error.
  EXPECT_FALSE(*run(federated_server::get_federated_server_by_domain(testing::pool(), "nobody.test")));

  std::string array = "[" + jose::jwk_to_json(p.key.public_jwk()) + "]";
  // A key set may be stored as a bare array or as an object with a `keys` member; both must decode
  // to the same keys.
  EXPECT_EQ(*federated_server::jwks_from_value(array), *federated_server::jwks_from_value("{\"keys\":" + array + "}"));
  using K = federated_server::FederatedServerRepoErrorKind;
  // The error kind tells the cases apart: no value, or an object without `keys`, is an invalid
  // state, while an array element that is not a key object is a JSON error. An empty array is
  // valid and gives no keys.
  EXPECT_EQ(federated_server::jwks_from_value(std::nullopt).error().kind, K::InvalidState);
  EXPECT_EQ(federated_server::jwks_from_value("{\"other\":[]}").error().kind, K::InvalidState);
  EXPECT_EQ(federated_server::jwks_from_value("[\"k\"]").error().kind, K::Json);
  EXPECT_TRUE(federated_server::jwks_from_value("[]")->empty());
  // Keys that cannot verify here are left out and named; the usable ones stay.
  std::vector<std::string> unusable;
  // Three keys go in: one comes back usable and two are reported, in the order they were stored.
  // One bad key must not cost the peer its good one.
  auto mixed = federated_server::jwks_from_value(
      R"([{"kty":"XYZ","kid":"x"},{"kty":"EC","crv":"P-384","kid":"p384","x":"AA","y":"AA"},)" +
          jose::jwk_to_json(p.key.public_jwk()) + "]",
      &unusable);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ(mixed->front(), p.key.public_jwk());
  ASSERT_EQ(unusable.size(), 2u);
  // A report starts with the quoted key id; the reason after it is left open here.
  EXPECT_TRUE(unusable[0].starts_with("\"x\": ")) << unusable[0];
  EXPECT_TRUE(unusable[1].starts_with("\"p384\": ")) << unusable[1];

  // State names are matched exactly: a lower-case state cannot be read.
  add_peer("peer-case.test", "federated", "");
  auto bad = run(federated_server::get_federated_server_by_domain(testing::pool(), "peer-case.test"));
  // The row exists but cannot be read, so the outer result fails. An empty success would make it
  // look like an unknown domain.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::InvalidState);
}

TEST(FederatedServerStore, UpsertsAndChangesStatesOnlyFromTheStateRead) {
  namespace fs = federated_server;
  using In = fs::FederatedServerInboundState;
  using Out = fs::FederatedServerOutboundState;
  const Timestamp t0 = now();
  // 65535 is the highest port number; a signed 16-bit column, which ends at 32767, could not hold
  // it.
  ASSERT_TRUE(run(fs::upsert_federated_server(testing::pool(), "Peer-Write.TEST", 65535, std::nullopt, std::nullopt, t0)));
  auto row = *run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->port, 65535);
  // The upsert is given no state, so these are the ones a new record starts with.
  EXPECT_EQ(row->inbound.state, In::Pending);
  EXPECT_EQ(row->outbound.state, Out::Unvalidated);
  // A second upsert keeps what it is not given.
  ASSERT_TRUE(run(fs::upsert_federated_server(testing::pool(), "peer-write.test", std::nullopt, "pem", std::nullopt,
                                              t0 + std::chrono::seconds(1))));
  row = *run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test"));
  EXPECT_EQ(row->port, 65535);
  EXPECT_EQ(row->tls_key, "pem");
  // The second upsert ran with a time one second later, yet the creation time is still the first
  // one.
  EXPECT_EQ(row->date_created, t0);
  using K = fs::FederatedServerRepoErrorKind;
  // A freshly generated id belongs to no stored role, so the upsert must report the role and not a
  // general database failure.
  const auto unknown_role = vostrel_models::uuid7::Uuid7::generate();
  EXPECT_EQ(run(fs::upsert_federated_server(testing::pool(), "other.test", std::nullopt, std::nullopt, unknown_role, t0))
                .error()
                .kind,
            K::RoleNotFound);
  EXPECT_EQ(run(fs::upsert_federated_server(testing::pool(), "a@b", std::nullopt, std::nullopt, std::nullopt, t0))
                .error()
                .kind,
            K::InvalidDomain);

  // FEDERATE and VALIDATE apply only to the version they read; SUSPEND always applies and makes a
  // new version, also when the clock has not moved (t0 is older than the stored time).
  const auto read = row->date_updated;
  EXPECT_TRUE(*run(fs::update_inbound_suspended(testing::pool(), "peer-write.test", t0)));
  auto suspended = *run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test"));
  EXPECT_GT(suspended->date_updated, read);
  // `read` became stale when the suspension wrote a new version. Both calls report this as false,
  // not as an error. The outbound change is refused as well, although only the inbound side was
  // suspended: one `date_updated` guards both directions.
  EXPECT_FALSE(*run(fs::update_inbound_federated(testing::pool(), "peer-write.test", read, "[]", "h", t0)));
  EXPECT_FALSE(*run(fs::update_outbound_validated(testing::pool(), "peer-write.test", read,
                                                  std::string("peer-write.test"), std::nullopt, t0)));
  // With the current version the same change applies, so a suspended peer can be federated again.
  EXPECT_TRUE(*run(fs::update_inbound_federated(testing::pool(), "peer-write.test", suspended->date_updated, "[]",
                                                "h", t0)));
  // Read again, because the validation below must name the version that the federation left.
  row = *run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test"));
  EXPECT_TRUE(*run(fs::update_outbound_validated(testing::pool(), "peer-write.test", row->date_updated,
                                                 std::string("peer-write.test"), std::nullopt, t0)));
  row = *run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test"));
  EXPECT_EQ(row->inbound.state, In::Federated);
  EXPECT_EQ(row->outbound.state, Out::Validated);
  EXPECT_EQ(row->jwks_hash, "h");
  // Suspending twice returns true both times: the result says that the record was there, not that
  // its state changed. After the deletion below the same kind of call returns false.
  EXPECT_TRUE(*run(fs::update_outbound_suspended(testing::pool(), "peer-write.test", t0)));
  EXPECT_TRUE(*run(fs::update_outbound_suspended(testing::pool(), "peer-write.test", t0)));
  EXPECT_EQ((*run(fs::get_federated_server_by_domain(testing::pool(), "peer-write.test")))->outbound.state,
            Out::Suspended);

  EXPECT_TRUE(*run(fs::delete_federated_server(testing::pool(), "PEER-write.test")));
  EXPECT_FALSE(*run(fs::delete_federated_server(testing::pool(), "peer-write.test")));
  EXPECT_FALSE(*run(fs::update_inbound_suspended(testing::pool(), "peer-write.test", t0)));
}

// One local server with a single signing key, and one client key to which the DPoP tokens are
// bound.
struct AuthFixture {
  vostrel_config::Auth auth;
  jose::Key client = jose::Key::generate_p256();
  AuthFixture() {
    auth.server_domain = "chat.test";
    auth.active_signing_key_id = "k1";
    // The entry's name must equal `active_signing_key_id`, which selects the key to sign with.
    auth.jwt_signing_keys["k1"] = jose::Key::generate_p256().private_pkcs8_pem();
  }
  // Builds a DPoP proof: the header carries the client's public key, `ath` ties the proof to one
  // access token, and `htm` and `htu` tie it to one method and address. The caller picks `jti`, so
  // that it can repeat one on purpose. `iat` comes from the real clock because the resolver is
  // given no time.
  std::string proof(const std::string& token, const std::string& uri, std::string jti, std::string htm = "CONNECT") {
    std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    return *jose::sign_es256(
        "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}",
        "{\"jti\":\"" + jti + "\",\"htm\":\"" + htm + "\",\"htu\":\"" + uri + "\",\"iat\":" + std::to_string(iat) +
            ",\"ath\":\"" + dpop::access_token_hash(token) + "\"}",
        client);
  }
  // Signed with the peer's key but bound to the client's, so `proof` works for these tokens as it
  // does for local ones.
  std::string peer_token(const jose::Key& peer_key, const std::string& issuer, const std::string& username) {
    return dpop::generate_dpop_access_token_with_key("pk", peer_key, issuer, now(), username + "@" + issuer, username,
                                                     client.public_jwk(), std::nullopt)
        ->first;
  }
};

const std::string kUri = "https://chat.test/streaming/v1/events";

TEST(StreamingAuth, BearerAndLocalDpop) {
  AuthFixture f;
  add_user("sa1", "chat.test");
  // Only the replay checks pass a set; the other calls run without one.
  auto resolve = [&](std::optional<streaming_auth::StreamingCredential> c, dpop::SharedReplaySet* replay = nullptr) {
    return run(federated_dpop_auth::resolve_streaming_authenticate_request(testing::pool(), f.auth, std::move(c), kUri,
                                                                            replay));
  };
  EXPECT_EQ(resolve(std::nullopt).error().text(), "missing authentication credential");
  auto bearer = jwt_service::encode_bearer_token(f.auth, now(), "sa1", "chat.test")->first;
  auto user = resolve(streaming_auth::BearerCredential{bearer});
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->username, "sa1");
  // The signature is good but the user does not exist: a local user is not created on first
  // contact, unlike a peer's.
  auto ghost = jwt_service::encode_bearer_token(f.auth, now(), "ghost", "chat.test")->first;
  EXPECT_EQ(resolve(streaming_auth::BearerCredential{ghost}).error().text(), "invalid bearer token");

  auto dpop_token = dpop::generate_dpop_access_token(f.auth, now(), "sa1", "chat.test", f.client.public_jwk(),
                                                     std::nullopt)->first;
  dpop::SharedReplaySet replay;
  // The same proof is sent twice with the same set: the first call records `s1`, the second is
  // refused for it.
  std::string p = f.proof(dpop_token, kUri, "s1");
  EXPECT_TRUE(resolve(streaming_auth::DpopCredential{dpop_token, p}, &replay));
  EXPECT_EQ(resolve(streaming_auth::DpopCredential{dpop_token, p}, &replay).error().text(),
            "invalid DPoP credential: proof replay detected (jti already seen)");
  // The `jti` is new and the token is good, so only the method is wrong: POST where CONNECT is
  // expected.
  EXPECT_FALSE(resolve(streaming_auth::DpopCredential{dpop_token, f.proof(dpop_token, kUri, "s2", "POST")}));
  // A DPoP token used as bearer, and a bearer token used as DPoP.
  EXPECT_EQ(resolve(streaming_auth::BearerCredential{dpop_token}).error().kind,
            streaming_auth::StreamingAuthError::Kind::InvalidBearer);
  // The proof is made correctly for this very token, so the refusal is due to the token's type.
  EXPECT_EQ(resolve(streaming_auth::DpopCredential{bearer, f.proof(bearer, kUri, "s3")}).error().kind,
            streaming_auth::StreamingAuthError::Kind::InvalidDpop);
}

TEST(StreamingAuth, FederatedPeers) {
  AuthFixture f;
  // `good` meets both conditions for provisioning; the next two peers each miss one, the state or
  // the default role.
  Peer good = add_peer("peer-ok.test", "FEDERATED", "");
  Peer pending = add_peer("peer-pending.test", "PENDING", "");
  Peer no_role = add_peer("peer-norole.test", "FEDERATED", "", false);
  auto resolve = [&](const std::string& token, const std::string& jti) {
    return run(federated_dpop_auth::resolve_streaming_authenticate_request(
        testing::pool(), f.auth, streaming_auth::DpopCredential{token, f.proof(token, kUri, jti)}, kUri, nullptr));
  };
  // First contact provisions the peer's user with the peer's default role, under the lower-cased domain.
  std::string token = f.peer_token(good.key, "PEER-OK.test", "bob");
  auto user = resolve(token, "f1");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->home_server, "peer-ok.test");
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM users WHERE user_ref = 'bob@peer-ok.test'"), 1);
  // The join compares with the role in the peer's own record, so another role would not count.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles usr JOIN federated_servers f "
                      "ON f.default_role_id = usr.role_id WHERE usr.user_ref = 'bob@peer-ok.test'"),
            1);
  EXPECT_TRUE(resolve(f.peer_token(good.key, "peer-ok.test", "bob"), "f2"));
  // Counts the name over all home servers, so a second row under another spelling of the domain
  // would show.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM users WHERE username = 'bob'"), 1);
  // An administrator who removed the default role from a peer's user sees it stay removed: a
  // known user's authentication writes nothing.
  testing::sql("DELETE FROM user_server_roles WHERE user_ref = 'bob@peer-ok.test'");
  EXPECT_TRUE(resolve(f.peer_token(good.key, "peer-ok.test", "bob"), "f2b"));
  EXPECT_EQ(
      sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'bob@peer-ok.test'"),
      0);

  const std::string refused = "invalid DPoP credential: no matching verification key";
  // Not yet federated, no default role, and unknown domain give the same text, so the answer does
  // not tell which one applied.
  EXPECT_EQ(resolve(f.peer_token(pending.key, "peer-pending.test", "bob"), "f3").error().text(), refused);
  EXPECT_EQ(resolve(f.peer_token(no_role.key, "peer-norole.test", "bob"), "f4").error().text(), refused);
  EXPECT_EQ(resolve(f.peer_token(good.key, "unknown.test", "bob"), "f5").error().text(), refused);
  // A name no user reference can carry, or holding a control character, is never provisioned;
  // nor is an issuer no peer could be registered under looked up.
  int n = 0;
  // The explicit length 4 keeps the zero byte, at which a plain literal would end. The last name
  // holds U+0085, a control character that takes two bytes in UTF-8, so a check of single ASCII
  // bytes would miss it.
  for (std::string name : {std::string("eve@evil"), std::string("e\0ve", 4), std::string("e\x01ve"),
                           std::string("e\x7fve"), std::string("e\xc2\x85ve")}) {
    EXPECT_EQ(resolve(f.peer_token(good.key, "peer-ok.test", name), "f6-" + std::to_string(n++)).error().text(),
              refused);
  }
  // 12 characters and a zero byte make 13. Cut at the zero, this would be the good peer's domain,
  // and its key and user name are valid.
  EXPECT_EQ(resolve(f.peer_token(good.key, std::string("peer-ok.test\0", 13), "bob"), "f6-i").error().text(),
            refused);
  EXPECT_EQ(
      sql_count(
          "SELECT COUNT(*)::bigint AS n FROM users WHERE home_server = 'peer-ok.test' AND username <> 'bob'"),
      0);
  // A stored key that cannot verify here refuses the token like any other failed check.
  add_peer("peer-p384.test", "FEDERATED", R"('[{"kty":"EC","crv":"P-384","kid":"p384","x":"AA","y":"AA"}]'::jsonb)");
  // Loads the context directly, because the resolver's answer does not show which keys were left
  // out.
  auto p384 = run(federated_dpop_auth::load_dpop_validation_context(testing::pool(), f.auth,
                                                                   f.peer_token(good.key, "peer-p384.test", "bob")));
  ASSERT_TRUE(p384) << p384.error().text();
  // `std::get` throws unless the context is the federated kind, so this line checks that too.
  const auto& context = std::get<federated_dpop_auth::FederatedContext>(*p384);
  EXPECT_TRUE(context.keys.empty());
  ASSERT_EQ(context.unusable_keys.size(), 1u);
  EXPECT_TRUE(context.unusable_keys[0].starts_with("\"p384\": ")) << context.unusable_keys[0];
  EXPECT_EQ(resolve(f.peer_token(good.key, "peer-p384.test", "bob"), "f8").error().text(), refused);
  // Signed by a key the peer did not publish.
  EXPECT_EQ(resolve(f.peer_token(jose::Key::generate_p256(), "peer-ok.test", "bob"), "f7").error().kind,
            streaming_auth::StreamingAuthError::Kind::InvalidDpop);
}

}  // namespace
}  // namespace vostrel_db
