// The connection driver and its effects over a real WebTransport session on loopback, without the
// database: the paths of a connection that has not authenticated, the hang-up, the close on the
// client's disconnect message, framing errors and the outbound queue.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "net/webtransport/tests/test_cert.hpp"
#include "subscribe/driver.hpp"
#include "subscribe/server.hpp"
#include "subscribe/tests/subscribe_client.hpp"

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
namespace proto = vostrel_models::proto;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace vostrel_subscribe;
using vostrel_subscribe::testing::SubscribeClient;

namespace {

// Fixture for tests that drive the service over loopback. Each test gets a fresh identity,
// registry and replay set. Sessions receive copies of context_, but the registry is behind a
// shared pointer, so a test that calls context_.registry acts on the same registry its sessions
// use.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = wt::testing::make_test_certificate();
    identity_ = wt::TlsIdentity{cert.certificate_pem, cert.private_key_pem};
    context_.registry = std::make_shared<ConnectionRegistry>();
    context_.replay_set = std::make_shared<vostrel_auth::dpop::SharedReplaySet>();
    // Short enough for a test to watch several periods go by: the 500 ms wait in the first session
    // test covers five of them.
    context_.timings.ping_interval = 100ms;
  }

  // Runs `body` with a listening endpoint and a client endpoint on a two-thread context; a hang
  // fails after 30 s.
  void run(std::function<asio::awaitable<void>(wt::ServerEndpoint&, wt::ClientEndpoint&)> body) {
    // These three locals are captured by reference in the coroutine and its completion handler, so
    // they must stay alive until both io.run() calls have returned.
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    // The body gets a strand because two threads run the context; without it, consecutive steps of
    // work sharing the body's state could overlap.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          wt::ServerConfig sc;
          sc.identity = identity_;
          auto server = wt::ServerEndpoint::create(io.get_executor(), sc);
          wt::ClientConfig cc;
          // The test certificate has no authority behind it, so the client accepts it by the
          // digest of the same identity the server was given.
          cc.verification = wt::CertificateVerification::sha256_pins({*identity_.leaf_digest()});
          auto client = wt::ClientEndpoint::create(io.get_executor(), cc);
          // EXPECT with an explicit co_return is used throughout the coroutines, because the
          // ASSERT macros expand to a plain return, which a coroutine can't contain.
          EXPECT_TRUE(server && client);
          if (!server || !client) co_return;
          asio::steady_timer guard(io, 30s);
          // The operator finishes with the first side to succeed and cancels the other. Index 0 is
          // the body and index 1 the 30 s guard.
          auto r = co_await (body(*server, *client) || guard.async_wait(asio::use_awaitable));
          // A body that gives up early with co_return also counts as done; its failure has already
          // been recorded by the EXPECT before it.
          done = r.index() == 0;
          // io.run() returns only when no work is outstanding, so the endpoints are closed here,
          // after a timeout as well as after success.
          server->close();
          client->close();
        },
        [&](std::exception_ptr e) { error = e; });
    // The second thread and the calling one serve the same context until it runs out of work.
    std::thread second([&] { io.run(); });
    io.run();
    // Joining first makes the writes to error and done visible here and ends every use of the
    // captured locals.
    second.join();
    // An exception that escaped the coroutine is raised again on the test's own thread, where the
    // framework can report it.
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(done) << "test body did not finish";
  }

  // Serves the next session with the service's entry on a strand of its own; the future holds
  // its result.
  std::future<vostrel_common::Result<void>> serve_next(wt::ServerEndpoint& server, asio::any_io_executor executor) {
    // The completion handler shares ownership of the promise, since it runs after this function
    // has returned the future.
    auto promise = std::make_shared<std::promise<vostrel_common::Result<void>>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame; captures would die with the temporary lambda at the end of this statement.
    // The endpoint is still only a reference and must outlive the session.
    asio::co_spawn(
        asio::make_strand(executor),
        [](wt::ServerEndpoint& server, SubscribeServerContext context) -> asio::awaitable<vostrel_common::Result<void>> {
          // Each call serves a single session: accept, read the request, then hand it to the
          // service. A failure in either of the first two steps becomes the future's result, so a
          // test sees it in the same place as the service's own errors.
          auto incoming = co_await server.accept();
          if (!incoming) co_return vostrel_common::fail(incoming.error().message());
          auto request = co_await incoming->request();
          if (!request) co_return vostrel_common::fail(request.error().message());
          co_return co_await serve_webtransport_request(std::move(*request), std::move(context));
        }(server, context_),
        [promise](std::exception_ptr, vostrel_common::Result<void> r) { promise->set_value(std::move(r)); });
    return future;
  }

  // The port is read from the running endpoint because run() sets none in the server's
  // configuration.
  static std::string url(const wt::ServerEndpoint& server, std::string_view path = "/streaming/v1/events") {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }

  // Waits for the future without blocking the context's threads.
  static asio::awaitable<vostrel_common::Result<void>> result_of(std::future<vostrel_common::Result<void>>& f) {
    // A zero wait only polls. The session's strand is built on the executor the tests pass in,
    // which is their own, so a blocking get() here could stall the very session it waits for.
    while (f.wait_for(0ms) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // get() empties the future, so this may be called once per future.
    co_return f.get();
  }

  // Shared by both ends: the server presents it and the client pins its leaf digest.
  wt::TlsIdentity identity_;
  // Copied into each session; the copies share the registry and the replay set.
  SubscribeServerContext context_;
};

// One subscription with filters present but empty. The tests use it as a request that gets an
// answer without authentication, namely a refusal.
proto::SubscribeEventsRequest user_status_request() {
  proto::SubscribeEventsRequest request;
  request.subscriptions.push_back(proto::EventSubscription{"UserStatusChange", proto::SubscriptionFilters{}});
  return request;
}

TEST(SubscribeServerPaths, OnlyTheExactEventsPathIsServed) {
  EXPECT_TRUE(check_request_path("/streaming/v1/events"));
  // Each variant differs in one way: trailing slash, query, missing or doubled leading slash,
  // letter case, extra segment, and the empty path.
  for (const char* path : {"/streaming/v1/events/", "/streaming/v1/events?x=1", "streaming/v1/events",
                           "//streaming/v1/events", "/streaming/v1/Events", "/streaming/v1/events/x", ""}) {
    EXPECT_FALSE(check_request_path(path)) << path;
  }
}

TEST(SubscribeServerPaths, TimestampsHaveTheAnswerForm) {
  const std::string ts = answer_timestamp();
  // "YYYY-MM-DD hh:mm:ss" then an optional fraction of 3, 6 or 9 digits, then " UTC".
  ASSERT_GE(ts.size(), 23u);
  // The fixed positions can be indexed because the length was asserted first.
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], ' ');
  EXPECT_EQ(ts[13], ':');
  EXPECT_TRUE(ts.ends_with(" UTC"));
  // 23 is the 19 characters of date and time plus the 4 of " UTC". A fraction counts its dot as
  // well, so 3, 6 or 9 digits give 4, 7 or 10: a text of 27 characters leaves 4.
  const std::size_t fraction = ts.size() - 23;
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << ts;
}

// Follows one unauthenticated connection through its life: ignored frame, refused request,
// silence, frames queued through the registry, and an orderly end. The steps build on each other,
// as the connection id from the refusal is the handle for everything after it.
TEST_F(Driver, BeforeAuthenticationSubscriptionsAreRefusedNoPingIsSentAndQueuedFramesArrive) {
  run([this](wt::ServerEndpoint& server, wt::ClientEndpoint& endpoint) -> asio::awaitable<void> {
    auto served = serve_next(server, co_await asio::this_coro::executor);
    auto client = co_await SubscribeClient::connect(endpoint, url(server));
    EXPECT_TRUE(client);
    if (!client) co_return;
    // A zero-length frame is an envelope without payload: ignored.
    const std::array<std::uint8_t, 1> empty{0};
    EXPECT_TRUE(co_await client->send_raw(empty));
    EXPECT_TRUE(co_await client->send_payload(user_status_request()));
    // The first message back has to be the refusal, which also shows that the zero-length frame
    // before it drew no answer.
    auto answer = co_await client->next(5s);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    // The pointer leads into answer, which therefore has to stay alive and unchanged until the
    // last use of failed at the end of the body.
    const auto* failed = std::get_if<proto::SubscribeEventsFailed>(&answer->payload);
    EXPECT_NE(failed, nullptr);
    if (!failed) co_return;
    EXPECT_EQ(failed->reason, "forbidden: not_authenticated");
    EXPECT_TRUE(failed->failed_subscriptions.empty());
    EXPECT_EQ(failed->connection_id.size(), 36u);
    EXPECT_TRUE(failed->timestamp.ends_with(" UTC"));

    // Several ping periods pass without a Ping: nothing is timed before authentication.
    EXPECT_FALSE(co_await client->next(500ms));

    // A frame queued for the connection reaches the client byte for byte.
    const SubscriptionKey key{"usr:a@x", vostrel_events::SubscribeEventType::UserStatusChange};
    // The refused request left no subscription, so the key is set directly. That this succeeds
    // shows the connection is registered before it authenticates.
    EXPECT_TRUE(context_.registry->set_subscriptions(failed->connection_id, {key}));
    proto::SubscribeServerEnvelope event;
    event.payload = proto::UserStatusChange{proto::UserRef{"a", "x"}, 1};
    proto::Buffer frame;
    // The length prefix is part of the queued bytes: the registry is given a finished frame, and
    // the client compares it prefix included.
    EXPECT_TRUE(event.encode_length_delimited(frame));
    context_.registry->send_filtered_event(key.event_type, key.filter_key, frame);
    auto got = co_await client->next_frame(5s);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, frame);
    }

    // Frames queued together leave together (several to a write) and arrive whole and in order.
    std::vector<proto::Buffer> burst(300);
    // Each frame carries its index as the status value, so a lost, repeated or swapped frame no
    // longer matches the one expected at its place.
    for (std::size_t i = 0; i < burst.size(); ++i) {
      event.payload = proto::UserStatusChange{proto::UserRef{"a", "x"}, static_cast<std::int32_t>(i)};
      EXPECT_TRUE(event.encode_length_delimited(burst[i]));
      context_.registry->send_filtered_event(key.event_type, key.filter_key, burst[i]);
    }
    for (std::size_t i = 0; i < burst.size(); ++i) {
      auto next = co_await client->next_frame(5s);
      EXPECT_TRUE(next && *next == burst[i]) << "frame " << i;
      // Stopping at the first missing frame avoids up to 300 waits of 5 s each, which would run
      // into the 30 s guard and hide the cause.
      if (!next) break;
    }

    // The client ends its sending side: the driver ends in order and the registry forgets it.
    EXPECT_TRUE(client->stream().send.finish());
    // The future is ready only after the service's entry has returned, so the registry is examined
    // once the connection's cleanup is over.
    auto result = co_await result_of(served);
    EXPECT_TRUE(result) << (result ? "" : result.error().report());
    EXPECT_FALSE(context_.registry->has_connection(failed->connection_id));
  });
}

// The client asks for the close, so the session ends with a code and reason but no hang-up
// message, and the service counts it as success.
TEST_F(Driver, TheDisconnectMessageClosesAtOnceWithoutHangup) {
  run([this](wt::ServerEndpoint& server, wt::ClientEndpoint& endpoint) -> asio::awaitable<void> {
    auto served = serve_next(server, co_await asio::this_coro::executor);
    auto client = co_await SubscribeClient::connect(endpoint, url(server));
    EXPECT_TRUE(client);
    if (!client) co_return;
    vostrel_common::log::Capture log;
    EXPECT_TRUE(co_await client->send_payload(proto::SubscribeDisconnect{}));
    // Suspends until the session has ended and yields the code and reason the client saw.
    auto closed = co_await client->session().closed();
    EXPECT_EQ(closed.kind, wt::ErrorKind::session_closed) << closed.message();
    EXPECT_EQ(closed.code, 1u);
    EXPECT_EQ(closed.reason, "subscribe.disconnect");
    // No frame may be left to read, which rules out a hang-up sent just before the close.
    EXPECT_FALSE(co_await client->next_frame(200ms));
    // Waiting for the service's result before counting log lines makes sure the driver has
    // finished writing them.
    auto result = co_await result_of(served);
    EXPECT_TRUE(result);
    EXPECT_EQ(log.matching("closed subscribe connection after client disconnect").size(), 1u);
    EXPECT_EQ(log.matching("Connection lost: ").size(), 1u);
  });
}

// Two sessions in turn: the first ends on an oversized length, the second is refused for its path.
// One log capture spans both.
TEST_F(Driver, FramingErrorsAndUnknownPongsAndPaths) {
  run([this](wt::ServerEndpoint& server, wt::ClientEndpoint& endpoint) -> asio::awaitable<void> {
    vostrel_common::log::Capture log;
    auto served = serve_next(server, co_await asio::this_coro::executor);
    auto client = co_await SubscribeClient::connect(endpoint, url(server));
    EXPECT_TRUE(client);
    if (!client) co_return;
    // No Ping goes out before authentication, so id 99 can't match one. The pong is logged and the
    // connection carries on.
    EXPECT_TRUE(co_await client->send_payload(proto::Pong{99}));
    // The answer to a request sent after it shows the pong was handled.
    EXPECT_TRUE(co_await client->send_payload(user_status_request()));
    EXPECT_TRUE(co_await client->next(5s));
    // A declared length of 1,048,577 ends the session before any body arrives, without a hang-up;
    // before authentication the largest is the client's byte budget.
    const std::array<std::uint8_t, 3> too_large{0x81, 0x80, 0x40};
    // The three bytes are only a length prefix. The session must fail on them alone, as no body
    // ever follows.
    EXPECT_TRUE(co_await client->send_raw(too_large));
    auto result = co_await result_of(served);
    EXPECT_FALSE(result);
    // The error may only be read when there is one; the check above has already recorded an
    // unexpected success.
    if (!result) {
      EXPECT_EQ(result.error().message(), "client envelope too large: 1048577 bytes (max 8192)");
    }
    EXPECT_FALSE(co_await client->next_frame(200ms));
    EXPECT_EQ(log.matching("pong for unknown msg_id msg_id=99").size(), 1u);

    // A path the dispatcher would route here, refused by the service itself, unanswered.
    auto refused = serve_next(server, co_await asio::this_coro::executor);
    // The endpoint connects directly, because the expected outcome is a failed connect and no
    // stream is needed. The session before has used up its serve_next, hence the second call.
    auto other = co_await endpoint.connect(url(server, "/streaming/v1/events/x"));
    EXPECT_FALSE(other);
    auto refusal = co_await result_of(refused);
    EXPECT_FALSE(refusal);
    if (!refusal) {
      // The error text leaves the path out; the path appears only in the log line checked next.
      EXPECT_EQ(refusal.error().message(), "unknown request path");
    }
    EXPECT_EQ(log.matching("Unknown request path path=/streaming/v1/events/x").size(), 1u);
  });
}

// Two sessions at once through the listener's accept loop: whatever either logs, also in the code
// it calls, carries its own span, and the fan-out on the caller's side carries none.
TEST_F(Driver, EachSessionLogsInItsOwnConnectionSpan) {
  // The per-frame lines are DEBUG.
  struct DebugLog {
    // Remembers the level in force before the constructor changes it. Members are initialised
    // before the constructor body runs, so this reads the old value.
    spdlog::level::level_enum level = spdlog::get_level();
    DebugLog() { spdlog::set_level(spdlog::level::debug); }
    // Restores the level on every way out of the test, including an exception rethrown by run().
    ~DebugLog() { spdlog::set_level(level); }
  } debug;
  // Lives outside the body and is captured by reference, so it also covers lines logged while
  // run() lets the context drain.
  vostrel_common::log::Capture log;
  run([this, &log](wt::ServerEndpoint& server, wt::ClientEndpoint& endpoint) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // One loop takes both sessions, unlike serve_next. Nothing awaits it, so it has to end when
    // run() closes the server, or the context would never run out of work.
    asio::co_spawn(executor, accept_sessions(server, context_), asio::detached);
    std::vector<SubscribeClient> clients;
    std::vector<std::string> ids;
    // Connecting one after the other ties the order of acceptance to the index, which the check of
    // span ids against ids[n] relies on.
    for (int i = 0; i < 2; ++i) {
      auto client = co_await SubscribeClient::connect(endpoint, url(server));
      EXPECT_TRUE(client);
      if (!client) co_return;
      clients.push_back(std::move(*client));
    }
    for (auto& client : clients) {
      EXPECT_TRUE(co_await client.send_payload(user_status_request()));
      auto answer = co_await client.next(5s);
      // A missing answer and an answer of another kind both become a null pointer and fail the
      // same check.
      const auto* failed = answer ? std::get_if<proto::SubscribeEventsFailed>(&answer->payload) : nullptr;
      EXPECT_NE(failed, nullptr);
      if (!failed) co_return;
      ids.push_back(failed->connection_id);
    }
    const SubscriptionKey key{"usr:a@x", vostrel_events::SubscribeEventType::UserStatusChange};
    // Only the first client is subscribed, so a single frame is fanned out and a single send line
    // is expected later.
    EXPECT_TRUE(context_.registry->set_subscriptions(ids[0], {key}));
    proto::SubscribeServerEnvelope event;
    event.payload = proto::UserStatusChange{proto::UserRef{"a", "x"}, 1};
    proto::Buffer frame;
    EXPECT_TRUE(event.encode_length_delimited(frame));
    // Called from the test's own coroutine, which belongs to no connection, so the line logged
    // here must carry no span.
    context_.registry->send_filtered_event(key.event_type, key.filter_key, frame);
    EXPECT_TRUE(co_await clients[0].next_frame(5s));
    // The two sessions end in different ways, one by the disconnect message and one by finishing
    // its stream. Both must reach the cleanup line.
    EXPECT_TRUE(co_await clients[0].send_payload(proto::SubscribeDisconnect{}));
    EXPECT_TRUE(clients[1].stream().send.finish());
    // Until both guards have cleaned up.
    for (int i = 0; i < 500 && log.matching("removed connection from registry").size() < 2; ++i) {
      // 500 rounds of 10 ms bound the wait to about 5 s; if the lines never come, the checks below
      // fail rather than the guard.
      asio::steady_timer t(executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
      const std::string span = "connection{id=" + std::to_string(n) + "}: ";
      const auto lines = log.matching("connection_id=" + ids[n]);
      EXPECT_GE(lines.size(), 3u);  // started, ended, removed
      // Every line naming this connection must carry its span, not just the three expected ones,
      // so a line logged under the other session's span is caught.
      for (const auto& line : lines) EXPECT_NE(line.find(span), std::string::npos) << line;
      EXPECT_EQ(log.matching(span + "vostrel_subscribe::connection_registry removed connection from registry").size(),
                1u);
      // This line is looked up by span alone, without the connection id, and must occur once for
      // each session.
      EXPECT_EQ(log.matching(span + "vostrel_subscribe::server waiting for WebTransport connection request").size(),
                1u);
    }
    // The refusal was sent on this connection too, but only the frame taken from the outbound
    // queue is expected to give this line.
    EXPECT_EQ(log.matching(" connection{id=0}: vostrel_subscribe::connection send outbound ").size(), 1u);
    const auto fanned = log.matching("sent \"UserStatusChange\"");
    EXPECT_EQ(fanned.size(), 1u);
    for (const auto& line : fanned) EXPECT_EQ(line.find("connection{"), std::string::npos) << line;
  });
}

// The effects on an accepted session, applied directly.
TEST_F(Driver, HangupSendsOneMessageThenClosesAfterItsPause) {
  // The server side is written out by hand instead of using the driver, so what the client
  // receives comes from the two effect lists alone.
  run([this](wt::ServerEndpoint& server, wt::ClientEndpoint& endpoint) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Carries the two outcomes joined as text, and the time the hang-up took, back to the test
    // body.
    auto promise = std::make_shared<std::promise<std::pair<std::string, std::chrono::steady_clock::duration>>>();
    auto applied = promise->get_future();
    asio::co_spawn(
        asio::make_strand(executor),
        [](wt::ServerEndpoint& server, SubscribeServerContext context,
           std::shared_ptr<std::promise<std::pair<std::string, std::chrono::steady_clock::duration>>> promise)
            -> asio::awaitable<void> {
          auto incoming = co_await server.accept();
          auto request = co_await incoming->request();
          auto session = co_await request->accept();
          // Completes only once the client has sent something on its stream, which is why the
          // client writes an empty frame before it waits.
          auto stream = co_await session->accept_bi();
          // The id "c-1" was never registered. The first effect list depends on this to be
          // refused.
          ConnectionContext connection{"c-1", "https://x/streaming/v1/events", *session, context.registry,
                                       std::make_shared<AuthenticatedUserCell>(), nullptr, {}};
          ConnectionState state;
          EffectTarget target{connection, state, stream->send, context.timings};
          // Keys for a connection the registry does not know: refused, and the answer after it
          // is never sent.
          ConnectionEffects refused;
          refused.push_back({ConnectionEffect::SetSubscriptions{{}}});
          proto::SubscribeServerEnvelope never;
          // A marker that must never arrive. It stands behind a failing effect in the first list
          // and behind the close in the second.
          never.payload = proto::Ping{5};
          refused.push_back({ConnectionEffect::Send{never}});
          // Effects are applied in order and the first failure ends the list, so the Ping behind
          // it is dropped and the error returned.
          auto r1 = co_await apply_effects(std::move(refused), target);
          ConnectionEffects hangup;
          hangup.push_back({ConnectionEffect::HangupAndClose{"permission.denied", kCloseCode}});
          hangup.push_back({ConnectionEffect::Send{never}});
          // Only the hang-up list is timed, so the measured span covers its message, pause and
          // close.
          const auto start = std::chrono::steady_clock::now();
          auto r2 = co_await apply_effects(std::move(hangup), target);
          const auto took = std::chrono::steady_clock::now() - start;
          // Joined with a bar, the expected text is the refusal, then "|", then "ok": the hang-up
          // itself succeeds although an effect was left behind it.
          promise->set_value({(r1 ? std::string("ok") : r1.error().message()) + "|" + (r2 ? "ok" : r2.error().message()),
                              took});
          // Keep the session until the client has seen the close.
          asio::steady_timer linger(co_await asio::this_coro::executor, 2s);
          // Session and stream are locals of this coroutine and would be destroyed on return,
          // perhaps before the client has read the close. The promise is set earlier, so the test
          // needn't wait for this.
          co_await linger.async_wait(asio::use_awaitable);
        }(server, context_, promise),
        asio::detached);

    auto client = co_await SubscribeClient::connect(endpoint, url(server));
    EXPECT_TRUE(client);
    if (!client) co_return;
    const std::array<std::uint8_t, 1> empty{0};  // makes the stream known to the server
    EXPECT_TRUE(co_await client->send_raw(empty));
    // The first message seen is the hang-up; a Ping here would mean the refused list had gone on
    // after its failure.
    auto hangup = co_await client->next(5s);
    EXPECT_TRUE(hangup);
    if (!hangup) co_return;
    const auto* message = std::get_if<proto::SubscribeHangup>(&hangup->payload);
    EXPECT_NE(message, nullptr);
    if (message) {
      EXPECT_EQ(message->code, "permission.denied");
    }
    auto closed = co_await client->session().closed();
    EXPECT_EQ(closed.code, 1u);
    EXPECT_EQ(closed.reason, "permission.denied");
    EXPECT_FALSE(co_await client->next_frame(200ms));  // exactly one message: no Ping either

    // The same polling as result_of, repeated because this future holds another type.
    while (applied.wait_for(0ms) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto [results, took] = applied.get();
    EXPECT_EQ(results, "failed to set subscriptions: no connection with this id|ok");
    // The lower bound shows the pause is real: the message gets at least a second to arrive before
    // the session is closed.
    EXPECT_GE(took, std::chrono::seconds(1));
  });
}

}  // namespace
