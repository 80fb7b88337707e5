// `vostrel-server subscribe` as a process beside `vostrel-server api` on one database and the
// local broker, reached with the project's own WebTransport client.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/tests/runtime.hpp"
#include "events/producer.hpp"
#include "subscribe/tests/subscribe_client.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/subscribe_harness.hpp"
#include "tests/support/wt_fixture.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using vostrel_subscribe::testing::SubscribeClient;

namespace {

using vostrel_e2e::bearer;

// The process is a function-local static, so it starts on the first call and later calls get the
// same one. The readiness check repeats on each call, so a server that did not start puts its log
// into whichever test asked for it.
vostrel_e2e::SubscribeProcess& shared_subscribe() {
  static vostrel_e2e::SubscribeProcess process(vostrel_e2e::shared_api());
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

// With `member` false the user is the one the permission test expects to be refused; the other
// tests take the default.
std::string new_user(bool member = true) { return vostrel_e2e::create_user(vostrel_e2e::shared_api(), member); }

class SubscribeE2e : public vostrel_e2e::WebTransportTest {
 protected:
  // Collapses each way of failing (no connection, a failed send, no answer in 10 s, an answer
  // other than success) into nullopt, so callers check the result before using it. Tests that need
  // the answer itself or the reason for a failure do these steps by hand.
  asio::awaitable<std::optional<SubscribeClient>> authenticated(const std::string& username) {
    auto client = co_await SubscribeClient::connect(*endpoint_, shared_subscribe().url());
    if (!client) co_return std::nullopt;
    if (!co_await client->send_payload(bearer(username))) co_return std::nullopt;
    auto answer = co_await client->next_non_ping(10s);
    if (!answer || !std::holds_alternative<proto::SubscribeSuccess>(answer->payload)) co_return std::nullopt;
    co_return std::move(client);
  }
};

proto::SubscribeEventsRequest one_subscription(std::string_view type, proto::SubscriptionFilters filters) {
  proto::SubscribeEventsRequest request;
  request.subscriptions.push_back(proto::EventSubscription{type, filters});
  return request;
}

// `client` subscribed to the status changes of `user_ref`; false when it is not.
asio::awaitable<bool> watch_status(SubscribeClient& client, const std::string& user_ref) {
  proto::SubscriptionFilters filters;
  filters.user_ref = user_ref;
  if (!co_await client.send_payload(one_subscription("UserStatusChange", filters))) co_return false;
  auto subscribed = co_await client.next_non_ping(10s);
  const bool accepted =
      subscribed && std::holds_alternative<proto::SubscribeEventsSuccess>(subscribed->payload);
  co_return accepted;
}

TEST_F(SubscribeE2e, AuthenticationAnswersWithTheConnectionAndAChatEventArrivesByteForByte) {
  auto& api = vostrel_e2e::shared_api();
  const std::string user = new_user();
  // A public channel of a community of which the user is made a member.
  auto rows = api.sql("SELECT c.community_id, c.id FROM channels c WHERE c.is_public LIMIT 1");
  // Needs at least one public channel already in the database. ASSERT works here, outside the
  // coroutine; it expands to a plain `return`, which a coroutine may not contain, so the checks
  // inside `run` pair an EXPECT with `co_return`.
  ASSERT_EQ(rows.size(), 1u);
  api.sql("INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ('" + rows[0][0] + "', '" +
          user + "@" + vostrel_e2e::kDomain + "', NOW()) ON CONFLICT DO NOTHING");
  // Returns the id object, not text; the base62 text is made from it below. Without hyphens a UUID
  // is 32 hex digits, so byte i is the pair at offset 2 * i: "0190a1b2-c3d4-..." gives 0x01, 0x90,
  // 0xa1, 0xb2, and byte 4 is 0xc3 because the hyphen is gone.
  auto to_base62 = [](std::string hyphenated) {
    std::erase(hyphenated, '-');
    vostrel_models::uuid7::Uuid7::Bytes bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(hyphenated.substr(2 * i, 2), nullptr, 16));
    return vostrel_models::uuid7::Uuid7(bytes);
  };
  const auto community = to_base62(rows[0][0]), channel = to_base62(rows[0][1]);
  // The same two ids are used in two forms: the subscription filters take the text, the producer
  // takes the id objects.
  const std::string community_text = community.to_base62(), channel_text = channel.to_base62();

  run([&]() -> asio::awaitable<void> {
    // Connects by hand instead of through `authenticated`, which drops the success message whose
    // connection id and timestamp are checked here.
    auto client = co_await SubscribeClient::connect(*endpoint_, shared_subscribe().url());
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send_payload(bearer(user)));
    auto answer = co_await client->next_non_ping(10s);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    const auto* success = std::get_if<proto::SubscribeSuccess>(&answer->payload);
    EXPECT_NE(success, nullptr);
    if (!success) co_return;
    // 36 is the length of a hyphenated UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(success->connection_id.size(), 36u);
    // "YYYY-MM-DD hh:mm:ss[.fff|.ffffff|.fffffffff] UTC"
    const auto& ts = success->timestamp;
    EXPECT_TRUE(ts.ends_with(" UTC") && ts[10] == ' ' && ts[4] == '-' && ts[13] == ':') << ts;
    // Date and time take 19 characters and " UTC" 4, which makes 23; a point with 3, 6 or 9 digits
    // adds 4, 7 or 10, hence 27, 30 and 33.
    EXPECT_TRUE(ts.size() == 23 || ts.size() == 27 || ts.size() == 30 || ts.size() == 33) << ts;

    proto::SubscriptionFilters filters;
    filters.community_id = community_text;
    filters.channel_id = channel_text;
    EXPECT_TRUE(co_await client->send_payload(one_subscription("ChatMessageCreated", filters)));
    // The subscription is confirmed before anything is published, so the event below has a
    // subscriber to reach.
    auto subscribed = co_await client->next_non_ping(10s);
    EXPECT_TRUE(subscribed && std::holds_alternative<proto::SubscribeEventsSuccess>(subscribed->payload));

    auto producer = co_await vostrel_events::ChannelEventsProducer::connect(vostrel_e2e::rabbitmq_url());
    EXPECT_TRUE(producer);
    if (!producer) co_return;
    proto::SubscribeServerEnvelope event;
    proto::ChatMessageCreated created;
    // Built from the connection id, so the message id belongs to this session and an event from
    // elsewhere would not match it.
    created.id = "m-" + success->connection_id;
    created.date_created = "2026-12-14T00:00:00.000Z";
    event.payload = created;
    proto::Buffer expected;
    // Encoded with its length prefix because `next_frame` is compared as raw bytes: a server that
    // decoded and re-encoded the event differently would fail here even if the fields were equal.
    EXPECT_TRUE(event.encode_length_delimited(expected));
    auto published = co_await producer->produce_channel_event(community, channel, event);
    EXPECT_TRUE(published);
    // Raw frames are needed for the comparison, so pings have to be skipped by hand here. A frame
    // that does not decode also ends the loop and goes on to the comparison as it is.
    auto frame = co_await client->next_frame(10s);
    // A ping may come first.
    while (frame && proto::SubscribeServerEnvelope::decode_length_delimited(*frame) &&
           std::holds_alternative<proto::Ping>(proto::SubscribeServerEnvelope::decode_length_delimited(*frame)->payload)) {
      frame = co_await client->next_frame(10s);
    }
    EXPECT_TRUE(frame);
    if (frame) {
      EXPECT_EQ(*frame, expected);
    }
  });
}

TEST_F(SubscribeE2e, TwoSessionsOfOneUserPublishOneOnlineAndTheLastCloseOneOffline) {
  const std::string watcher = new_user(), subject = new_user();
  run([&]() -> asio::awaitable<void> {
    auto watch = co_await authenticated(watcher);
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    const std::string subject_ref = subject + "@" + vostrel_e2e::kDomain;
    // The watcher subscribes before the subject connects, otherwise the online event could pass
    // before anyone listens.
    EXPECT_TRUE(co_await watch_status(*watch, subject_ref));

    auto first = co_await authenticated(subject);
    auto second = co_await authenticated(subject);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    // Three outcomes are kept apart: the status (1 online, 0 offline), nullopt when nothing
    // arrived within `wait`, and -1 for an event of another kind. An expected silence is therefore
    // not confused with a wrong event.
    auto status = [&](std::chrono::seconds wait = 3s) -> asio::awaitable<std::optional<std::int32_t>> {
      auto e = co_await watch->next_non_ping(wait);
      if (!e) co_return std::nullopt;
      const auto* change = std::get_if<proto::UserStatusChange>(&e->payload);
      if (!change) co_return -1;
      EXPECT_TRUE(change->user && change->user->username == subject);
      co_return change->status;
    };
    // Reads the one online event off the stream, so that the next call sees silence unless the
    // second session published another.
    EXPECT_EQ(co_await status(), std::optional<std::int32_t>(1));
    EXPECT_EQ(co_await status(), std::nullopt);  // the second session changes nothing

    first->session().close(0, "bye");
    EXPECT_EQ(co_await status(), std::nullopt);  // one of two ended: still online
    second->session().close(0, "bye");
    // Waits longer than the default 3 s, as this event is expected and may take a while after the
    // close; the silent checks above use up their whole wait.
    EXPECT_EQ(co_await status(15s), std::optional<std::int32_t>(0)) << shared_subscribe().process().log();
  });
}

// A pong's live-row refresh that waits on the database holds none of the session's events: with the
// user's row slowed by a trigger, an event published right after the pong arrives long before the
// refresh ends, and the session is still served past it.
TEST_F(SubscribeE2e, AnEventPublishedWhileTheSessionsRefreshWaitsOnTheDatabaseArrivesAtOnce) {
  auto& api = vostrel_e2e::shared_api();
  const std::string watcher = new_user(), subject = new_user();
  const std::string watcher_ref = watcher + "@" + vostrel_e2e::kDomain;
  const std::string subject_ref = subject + "@" + vostrel_e2e::kDomain;
  run([&]() -> asio::awaitable<void> {
    auto watch = co_await authenticated(watcher);
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    EXPECT_TRUE(co_await watch_status(*watch, subject_ref));

    // The trigger is created after the watcher has authenticated and subscribed, so those steps
    // run at normal speed.
    api.sql(
        "CREATE FUNCTION slow_live_refresh() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$");
    // The WHEN clause limits the delay to the watcher's row; the subject's own row is updated
    // without it, so the subject can come online while the watcher's refresh sleeps.
    api.sql(
        "CREATE TRIGGER slow_live_refresh BEFORE UPDATE ON live_users FOR EACH ROW WHEN (NEW.user_ref = '" +
        watcher_ref + "') EXECUTE FUNCTION slow_live_refresh()");
    std::optional<std::uint64_t> ping;
    // Uses `next`, since `next_non_ping` would swallow the message wanted here. Failure leaves by
    // `break` and not `co_return`, so control still reaches the DROP statements at the end.
    while (!ping) {
      auto message = co_await watch->next(15s);
      EXPECT_TRUE(message);
      if (!message) break;
      if (const auto* p = std::get_if<proto::Ping>(&message->payload)) ping = p->msg_id;
    }
    if (ping) {
      // The pong carries the ping's id and sets off the refresh that the trigger now holds for 3
      // s.
      EXPECT_TRUE(co_await watch->send_payload(proto::Pong{*ping}));
      // The subject coming online is published by the API side of another session.
      auto online = co_await authenticated(subject);
      EXPECT_TRUE(online);
      // The clock starts once the subject's authentication has been answered, so its handshake
      // does not count towards the limit.
      const auto sent = std::chrono::steady_clock::now();
      auto event = co_await watch->next_non_ping(3s);
      const auto* change = event ? std::get_if<proto::UserStatusChange>(&event->payload) : nullptr;
      EXPECT_TRUE(change && change->status == 1);
      // 1.5 s is half of the trigger's sleep, which separates prompt delivery from delivery held
      // until the refresh ends.
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "the event waited for the refresh";
      // 3.5 s outlasts the 3 s sleep, so the offline event below tests the session after the
      // refresh. Awaiting a timer suspends the coroutine and does not block its thread.
      asio::steady_timer past_refresh(co_await asio::this_coro::executor, 3500ms);
      co_await past_refresh.async_wait(asio::use_awaitable);
      if (online) online->session().close(0, "bye");
      auto offline = co_await watch->next_non_ping(15s);
      const auto* gone = offline ? std::get_if<proto::UserStatusChange>(&offline->payload) : nullptr;
      EXPECT_TRUE(gone && gone->status == 0) << "the session was not served after the slow refresh";
    }
    // The trigger goes first: PostgreSQL refuses to drop a function that a trigger still depends
    // on. Left in place, both would make the CREATE statements of a later run on this database
    // fail.
    api.sql("DROP TRIGGER slow_live_refresh ON live_users");
    api.sql("DROP FUNCTION slow_live_refresh()");
  });
}

// A session authenticated with `request`, or why it is not.
struct Authenticated {
  // Set on success, with `failure` empty; on failure it is nullopt and `failure` says why.
  std::optional<SubscribeClient> client;
  // Used as a key when failures are tallied, so equal causes must give equal text; a user name or
  // a counter in it would split the groups.
  std::string failure;
};

// Opens session and stream separately to keep the error of each step. `url` and `request` are
// taken by value because the coroutine is spawned and outlives the caller's expression; `endpoint`
// is a reference and must outlive the coroutine.
asio::awaitable<Authenticated> authenticate_with(wt::ClientEndpoint& endpoint, std::string url,
                                                 proto::AuthenticateRequest request) {
  auto session = co_await endpoint.connect(std::move(url));
  if (!session) co_return Authenticated{std::nullopt, "connect: " + session.error().message()};
  auto stream = co_await session->open_bi();
  if (!stream) co_return Authenticated{std::nullopt, "open stream: " + stream.error().message()};
  SubscribeClient client(std::move(*session), std::move(*stream));
  if (!co_await client.send_payload(request)) co_return Authenticated{std::nullopt, "send the request"};
  // Allows 60 s where `authenticated` allows 10 s, since many handshakes compete for the server at
  // once.
  auto answer = co_await client.next_non_ping(60s);
  if (!answer) co_return Authenticated{std::nullopt, "no answer: the stream ended or 60 s passed"};
  // Checked ahead of the general case so that the hang-up code reaches the tally, as in "hung up:
  // permission.denied".
  if (const auto* hangup = std::get_if<proto::SubscribeHangup>(&answer->payload)) {
    co_return Authenticated{std::nullopt, "hung up: " + hangup->code};
  }
  if (!std::holds_alternative<proto::SubscribeSuccess>(answer->payload)) {
    co_return Authenticated{std::nullopt, "answered other than success"};
  }
  co_return Authenticated{std::move(client), {}};
}

// A user's first sessions opening at the same moment (tabs, a phone) all authenticate, and the user
// comes online once. From one client socket the 200 handshakes queue on one server core and the
// checks on the database: that time is not the client's, and no session may run out of its
// authentication deadline for it.
// A failure counts the sessions by why they did not open.
TEST_F(SubscribeE2e, TwoHundredFirstSessionsOfOneUserAtOnceAllAuthenticateAndGoOnlineOnce) {
  constexpr std::size_t kSessions = 200;
  const std::string watcher = new_user(), subject = new_user();
  const std::string subject_ref = subject + "@" + vostrel_e2e::kDomain;
  const proto::AuthenticateRequest request = bearer(subject);
  run([&]() -> asio::awaitable<void> {
    auto watch = co_await authenticated(watcher);
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    EXPECT_TRUE(co_await watch_status(*watch, subject_ref));

    // Shared between the test and the completion handlers, which run on separate strands and
    // possibly on different threads, so the mutex guards all the fields. Each handler holds a
    // shared_ptr, which keeps this alive if the test stops waiting before the last handler has
    // run.
    struct Opened {
      std::mutex mutex;
      std::vector<SubscribeClient> clients;
      std::map<std::string, std::size_t> failures;  // by why
      // Counts finished attempts whatever their outcome, so it equals the clients plus the sum of
      // the failures, and reaching `kSessions` means none is still running.
      std::size_t ended = 0;
    };
    auto opened = std::make_shared<Opened>();
    for (std::size_t i = 0; i < kSessions; ++i) {
      // A strand for each session keeps that session's steps in order while letting the sessions
      // run in parallel.
      asio::co_spawn(asio::make_strand(runtime_.io()), authenticate_with(*endpoint_, shared_subscribe().url(), request),
                     [opened](std::exception_ptr e, Authenticated outcome) {
                       std::lock_guard lock(opened->mutex);
                       // The exception is looked at first, since `outcome` is then just a default
                       // value and carries no reason.
                       if (e) {
                         ++opened->failures["exception"];
                       } else if (outcome.client) {
                         opened->clients.push_back(std::move(*outcome.client));
                       } else {
                         ++opened->failures[outcome.failure];
                       }
                       ++opened->ended;
                     });
    }
    auto executor = co_await asio::this_coro::executor;
    // Polls for up to 900 x 100 ms, about 90 s, which is longer than the 60 s a session may wait
    // for its answer.
    for (int i = 0; i < 900; ++i) {
      {
        // The inner scope releases the lock before the `co_await` below. Held across it, the lock
        // would block the handlers, and the coroutine might resume on a thread that does not own
        // the mutex.
        std::lock_guard lock(opened->mutex);
        if (opened->ended == kSessions) break;
      }
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::vector<SubscribeClient> open;
    std::string failures;
    {
      std::lock_guard lock(opened->mutex);
      // Attempts that finish after this point land in the emptied vector and do not count as open.
      open = std::move(opened->clients);
      for (const auto& [why, n] : opened->failures) failures += fmt::format("{} x {}\n", n, why);
    }
    EXPECT_EQ(open.size(), kSessions) << failures << shared_subscribe().process().log();
    // Counts the keys of the user's `connections` object, one expected for each open session, so
    // it has to run before the sessions are closed. A missing row compares as "" against "200" and
    // fails.
    auto rows = vostrel_e2e::shared_api().sql(
        "SELECT (SELECT COUNT(*) FROM jsonb_object_keys(connections)) FROM live_users WHERE user_ref = '" +
        subject_ref + "'");
    EXPECT_EQ(rows.size() == 1 ? rows[0][0] : "", std::to_string(kSessions));

    std::vector<std::int32_t> statuses;
    // Collects until 3 s pass without an event, so extra events show up: a second online would
    // give {1, 1}, a brief drop {1, 0}.
    while (auto e = co_await watch->next_non_ping(3s)) {
      if (const auto* change = std::get_if<proto::UserStatusChange>(&e->payload)) statuses.push_back(change->status);
    }
    EXPECT_EQ(statuses, std::vector<std::int32_t>{1});
    for (auto& client : open) client.session().close(0, "bye");
  });
}

// A second authentication as another user ends the first user's live connection (offline) and
// drops what was subscribed for the first user.
TEST_F(SubscribeE2e, AuthenticatingAsAnotherUserEndsTheFirstUsersPresenceAndSubscriptions) {
  const std::string watcher = new_user(), first = new_user(), second = new_user(), followed = new_user();
  const std::string domain = vostrel_e2e::kDomain;
  run([&]() -> asio::awaitable<void> {
    // Takes a bare user name and adds the domain itself, unlike `watch_status`, which expects the
    // full reference.
    auto subscribe_status = [&](SubscribeClient& c, const std::string& user) -> asio::awaitable<bool> {
      proto::SubscriptionFilters filters;
      const std::string ref = user + "@" + domain;
      filters.user_ref = ref;
      if (!co_await c.send_payload(one_subscription("UserStatusChange", filters))) co_return false;
      auto answer = co_await c.next_non_ping(10s);
      co_return answer && std::holds_alternative<proto::SubscribeEventsSuccess>(answer->payload);
    };
    auto watch = co_await authenticated(watcher);
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    // Never `a && co_await b` inside an EXPECT: GCC 12 awaits b even when a is false there.
    EXPECT_TRUE(co_await subscribe_status(*watch, first));
    auto conn = co_await authenticated(first);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // The online event is read here so that the next one the watcher gets is the offline caused by
    // the second authentication.
    auto online = co_await watch->next_non_ping(10s);
    EXPECT_TRUE(online && std::holds_alternative<proto::UserStatusChange>(online->payload) &&
                std::get<proto::UserStatusChange>(online->payload).status == 1);
    // Subscribed for the first user: the status of `followed`.
    EXPECT_TRUE(co_await subscribe_status(*conn, followed));

    // Sent on the connection that already belongs to `first`; a new success on the same stream is
    // expected, not a hang-up.
    EXPECT_TRUE(co_await conn->send_payload(bearer(second)));
    auto again = co_await conn->next_non_ping(10s);
    EXPECT_TRUE(again && std::holds_alternative<proto::SubscribeSuccess>(again->payload));
    auto offline = co_await watch->next_non_ping(15s);
    EXPECT_TRUE(offline && std::holds_alternative<proto::UserStatusChange>(offline->payload) &&
                std::get<proto::UserStatusChange>(offline->payload).status == 0);

    // `followed` comes online: the connection, now the second user's, hears nothing of it.
    auto followed_session = co_await authenticated(followed);
    EXPECT_TRUE(followed_session);
    // `followed` has just come online, so a subscription surviving from the first user would
    // deliver an event within these 3 s.
    EXPECT_FALSE(co_await conn->next_non_ping(3s));
  });
}

TEST_F(SubscribeE2e, AUserWithoutTheConnectGrantIsHungUp) {
  const std::string user = new_user(false);
  run([&]() -> asio::awaitable<void> {
    auto client = co_await SubscribeClient::connect(*endpoint_, shared_subscribe().url());
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send_payload(bearer(user)));
    // Uses `next`, so the hang-up has to be the very first message; even a ping ahead of it would
    // fail the test.
    auto hangup = co_await client->next(10s);
    EXPECT_TRUE(hangup && std::holds_alternative<proto::SubscribeHangup>(hangup->payload));
    // EXPECT does not stop the test, and `std::get` throws on another alternative, hence the
    // second check.
    if (hangup && std::holds_alternative<proto::SubscribeHangup>(hangup->payload)) {
      EXPECT_EQ(std::get<proto::SubscribeHangup>(hangup->payload).code, "permission.denied");
    }
    // The refusal is visible twice: as a message on the stream and as the close of the session,
    // with code 1 and the same text as reason.
    auto closed = co_await client->session().closed();
    EXPECT_EQ(closed.code, 1u);
    EXPECT_EQ(closed.reason, "permission.denied");
  });
}

TEST_F(SubscribeE2e, AClientThatStopsAnsweringPingsIsHungUpWithConnectionTimeout) {
  const std::string user = new_user();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await authenticated(user);
    EXPECT_TRUE(client);
    if (!client) co_return;
    std::vector<std::uint64_t> pings;
    std::optional<std::string> hangup;
    // Reads pings without sending a pong. The 40 s apply to each message and not to the whole
    // loop, which ends at the hang-up or when no further message comes.
    while (auto e = co_await client->next(40s)) {
      if (const auto* ping = std::get_if<proto::Ping>(&e->payload)) pings.push_back(ping->msg_id);
      if (const auto* h = std::get_if<proto::SubscribeHangup>(&e->payload)) {
        hangup = h->code;
        break;
      }
    }
    EXPECT_EQ(hangup, std::optional<std::string>("connection.timeout"));
    EXPECT_FALSE(pings.empty());
    // `front` on an empty vector is undefined behaviour, and the EXPECT above lets the test go on.
    if (!pings.empty()) {
      EXPECT_EQ(pings.front(), 2u);
    }
    auto closed = co_await client->session().closed();
    EXPECT_EQ(closed.code, 1u);
    EXPECT_EQ(closed.reason, "connection.timeout");
  });
}

TEST(SubscribeMode, SigtermLogsShutdownCompleteThenGoodbye) {
  // Starts a process of its own, because the signal ends it and the shared one must stay up for
  // the other tests.
  vostrel_e2e::SubscribeProcess process(vostrel_e2e::shared_api());
  ASSERT_TRUE(process.ready()) << process.process().log();
  process.process().signal(SIGTERM);
  ASSERT_TRUE(process.process().wait_exit());
  EXPECT_EQ(process.process().exit_status(), 0) << process.process().log();
  // Read after the exit has been seen, so that the closing lines are not looked for while the
  // process is still shutting down.
  const std::string log = process.process().log();
  const auto shutdown = log.find("Shutdown complete"), goodbye = log.find("Goodbye :)");
  // Both positions are checked before they are compared: `npos` is the largest value, so a missing
  // "Goodbye :)" would otherwise satisfy the less-than below.
  ASSERT_NE(shutdown, std::string::npos) << log;
  ASSERT_NE(goodbye, std::string::npos) << log;
  EXPECT_LT(shutdown, goodbye);
}

}  // namespace
