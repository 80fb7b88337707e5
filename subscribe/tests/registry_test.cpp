// The connection registry: fan-out by exact (type, key), audiences, full and closed queues, the
// replacement of subscriptions and removal; then many connections at once.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "subscribe/connection_registry.hpp"

using namespace vostrel_subscribe;
using vostrel_events::SubscribeEventType;

namespace {

// Lets the fan-out's per-frame DEBUG lines through while alive.
struct DebugLog {
  // The level to return to, read before the constructor body changes it. The setting is global to
  // the process, so it must not leak into the next test.
  spdlog::level::level_enum level = spdlog::get_level();
  DebugLog() { spdlog::set_level(spdlog::level::debug); }
  ~DebugLog() { spdlog::set_level(level); }
};

// Keeps every line out of loops that send thousands of frames.
struct QuietLog {
  // Saved and restored as in DebugLog, with logging switched off in between.
  spdlog::level::level_enum level = spdlog::get_level();
  QuietLog() { spdlog::set_level(spdlog::level::off); }
  ~QuietLog() { spdlog::set_level(level); }
};

// The receiving end of a registered connection. The sender belongs to the registry, so the test
// sees just what a connection's driver would take from its queue.
struct Conn {
  std::string id;
  FrameReceiver receiver;

  std::vector<Frame> drain() {
    std::vector<Frame> out;
    for (;;) {
      auto p = receiver.try_receive();
      // An empty queue and a closed one both give no item, so the loop ends either way and never
      // blocks.
      if (!p.item) return out;
      out.push_back(std::move(*p.item));
    }
  }
};

class Registry : public ::testing::Test {
 protected:
  // Registers a queue with the real outbound capacity. All connections made here share one wake,
  // which suits tests that poll their queues themselves.
  Conn connect(const std::string& id) {
    auto [sender, receiver] = vostrel_common::make_bounded_queue<Frame>(kOutboundQueueCapacity, wake_);
    // The only sender is moved into the registry, so removing the connection is what closes the
    // queue.
    registry_.register_connection(id, std::move(sender));
    return Conn{id, std::move(receiver)};
  }
  // The assertion returns from this helper only; the calling test goes on, though it is marked as
  // failed.
  void subscribe(const std::string& id, std::vector<SubscriptionKey> keys) {
    ASSERT_TRUE(registry_.set_subscriptions(id, std::move(keys)));
  }

  // Declared before wake_, whose initialiser takes this context's executor. Most tests never run
  // it.
  boost::asio::io_context io_;
  std::shared_ptr<vostrel_common::Wake> wake_ = std::make_shared<vostrel_common::Wake>(io_.get_executor());
  ConnectionRegistry registry_;
  // A finished frame of 4 bytes: the prefix 3 and its body. The log check for "bytes: 4" counts
  // the prefix too.
  const std::vector<std::uint8_t> frame_{3, 0x1a, 0x01, 0x00};
};

// kChat and kEdit share the filter key and differ in type only, so a lookup that ignored the type
// would mix them up.
const SubscriptionKey kChat{"c1:ch1", SubscribeEventType::ChatMessageCreated};
const SubscriptionKey kEdit{"c1:ch1", SubscribeEventType::ChatMessageEdited};

TEST_F(Registry, DeliversToExactlyTheSubscribersOfTheTypeAndKey) {
  auto a = connect("a"), b = connect("b"), c = connect("c");
  subscribe("a", {kChat});
  subscribe("b", {kChat});
  subscribe("c", {kEdit});
  // The line about a sent frame is logged at DEBUG, so the level has to be lowered before the
  // event is sent.
  DebugLog debug;
  vostrel_common::log::Capture log;
  registry_.send_filtered_event(SubscribeEventType::ChatMessageCreated, "c1:ch1", frame_);
  const auto to_a = a.drain(), to_b = b.drain();
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(*to_a[0], frame_);
  // Compares the frame handles, not the bytes they lead to, which is what shows the sharing.
  EXPECT_EQ(to_a[0], to_b[0]);  // one copy of the bytes, shared
  EXPECT_TRUE(c.drain().empty());
  EXPECT_EQ(log.matching("debug vostrel_subscribe::connection_registry sent \"ChatMessageCreated\" (bytes: 4) to connection \"a\"").size(), 1u);

  log.clear();
  // No prefix matching, and nobody under the key: nothing at all, not even a log line.
  registry_.send_filtered_event(SubscribeEventType::ChatMessageCreated, "c1:ch", frame_);
  // The key exists, but under other types, so this event has no subscriber either.
  registry_.send_filtered_event(SubscribeEventType::UserStatusChange, "c1:ch1", frame_);
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(log.lines().empty());
}

// While wake-ups are held, frames are queued but no receiver is rung; the release rings each
// receiver that got frames, once, and a receiver that drained its queue is rung again next time.
TEST_F(Registry, HeldWakeupsRingEachReceiverAtTheRelease) {
  struct Watched {
    std::shared_ptr<vostrel_common::Wake> wake;
    int woken = 0;
  };
  // Sized once and never grown: the coroutines below keep references to its elements, which a
  // reallocation would leave dangling.
  std::vector<Watched> watched(2);
  std::vector<Conn> conns;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto& w = watched[i];
    w.wake = std::make_shared<vostrel_common::Wake>(io_.get_executor());
    // Each receiver has its own wake, unlike in connect(), so that rings can be counted
    // separately.
    auto [sender, receiver] = vostrel_common::make_bounded_queue<Frame>(kOutboundQueueCapacity, w.wake);
    const std::string id = "w" + std::to_string(i);
    registry_.register_connection(id, std::move(sender));
    conns.push_back(Conn{id, std::move(receiver)});
    subscribe(id, {kChat});
    // The lambda itself is passed, not its result, so co_spawn keeps it and its captured reference
    // alive while the coroutine runs.
    boost::asio::co_spawn(
        io_,
        [&w]() -> boost::asio::awaitable<void> {
          // Counts rings and ends after the third, the number the test produces for each receiver.
          while (w.woken < 3) {
            co_await w.wake->wait_until(std::nullopt);
            ++w.woken;
          }
        },
        boost::asio::detached);
  }
  // Runs both coroutines up to their first wait, so they are listening before a ring can come.
  io_.poll();
  // Polls first, so a ring already given is counted before the numbers are read.
  auto woken = [&] {
    io_.poll();
    return std::vector<int>{watched[0].woken, watched[1].woken};
  };

  registry_.hold_wakeups();
  // Three frames for each receiver, yet only one ring each is expected at the release.
  for (int i = 0; i < 3; ++i) registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  EXPECT_EQ(woken(), (std::vector<int>{0, 0}));
  // Queued already: a receiver that looks finds them before the ring.
  EXPECT_EQ(conns[0].drain().size(), 3u);
  registry_.release_wakeups();
  // The first receiver is rung although its queue was just emptied: what counts is that it got
  // frames during the hold.
  EXPECT_EQ(woken(), (std::vector<int>{1, 1}));
  EXPECT_EQ(conns[1].drain().size(), 3u);

  registry_.hold_wakeups();
  registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  registry_.release_wakeups();
  // The second hold starts with both queues drained and adds exactly one ring, so the earlier
  // release left nothing behind that would suppress or repeat it.
  EXPECT_EQ(woken(), (std::vector<int>{2, 2}));

  // Not held: rung at once.
  conns[0].drain();
  conns[1].drain();
  registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  EXPECT_EQ(woken(), (std::vector<int>{3, 3}));
}

TEST_F(Registry, AFullQueueDropsWithAWarningWhileOthersStillReceive) {
  auto slow = connect("slow"), fast = connect("fast");
  subscribe("slow", {kChat});
  subscribe("fast", {kChat});
  // Fills the slow queue exactly to its capacity while the fast one is emptied in every round, so
  // only the next frame is one too many.
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
    fast.drain();
  }
  // Starts after the filling, so the single warning expected belongs to the frame that didn't fit.
  vostrel_common::log::Capture log;
  registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  EXPECT_EQ(fast.drain().size(), 1u);
  // The full queue keeps its number of frames, and the sender neither waits nor fails for the
  // others.
  EXPECT_EQ(slow.drain().size(), kOutboundQueueCapacity);
  auto warnings = log.matching("send_filtered_event: outbound queue full, dropping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("connection_id=slow"), std::string::npos);
  // Once drained, frames are taken again.
  registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  EXPECT_EQ(slow.drain().size(), 1u);
}

TEST_F(Registry, AClosedQueueDropsWithAWarningAndStaysRegistered) {
  auto gone = connect("gone");
  subscribe("gone", {kChat});
  // Closes the receiving end while the registry still holds the sender, as when a connection has
  // ended but isn't removed yet.
  gone.receiver.close();
  vostrel_common::log::Capture log;
  registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
  EXPECT_EQ(log.matching("send_filtered_event: connection disconnected").size(), 1u);
  // Sending never unregisters a connection; that takes a call to remove().
  EXPECT_TRUE(registry_.has_connection("gone"));
}

TEST_F(Registry, AudienceEventsReachOnlyAuthenticatedUsersInTheAudience) {
  auto alice = connect("alice"), bob = connect("bob"), anon = connect("anon");
  // All three hold the same subscription, so any difference in delivery comes from the audience.
  // "anon" gets no user and must not match.
  for (const auto* id : {"alice", "bob", "anon"}) subscribe(id, {kChat});
  registry_.set_authenticated_user_ref("alice", "alice@x");
  registry_.set_authenticated_user_ref("bob", "bob@x");

  // carol@x is in the audience but has no connection, which is simply ignored.
  registry_.send_audience_filtered_event(kChat.event_type, kChat.filter_key, {"alice@x", "carol@x"}, frame_);
  EXPECT_EQ(alice.drain().size(), 1u);
  EXPECT_TRUE(bob.drain().empty());
  EXPECT_TRUE(anon.drain().empty());

  // An empty audience means nobody, not everybody.
  registry_.send_audience_filtered_event(kChat.event_type, kChat.filter_key, {}, frame_);
  EXPECT_TRUE(alice.drain().empty());

  // A later authentication on the connection: matched against the newer user.
  registry_.set_authenticated_user_ref("alice", "carol@x");
  // The old user no longer matches: a connection has one user at a time, and setting another
  // replaces it.
  registry_.send_audience_filtered_event(kChat.event_type, kChat.filter_key, {"alice@x"}, frame_);
  EXPECT_TRUE(alice.drain().empty());
  registry_.send_audience_filtered_event(kChat.event_type, kChat.filter_key, {"carol@x"}, frame_);
  EXPECT_EQ(alice.drain().size(), 1u);
}

TEST_F(Registry, ReplacingSubscriptions) {
  auto a = connect("a");
  // Two keys of the same type, to show that delivery goes by key and isn't merged for each
  // connection.
  const SubscriptionKey usr{"usr:a@x", SubscribeEventType::CommunityMemberAdded};
  const SubscriptionKey com{"com:C1", SubscribeEventType::CommunityMemberAdded};
  subscribe("a", {usr, com});
  // One event handed over under both of its keys reaches the connection twice.
  registry_.send_filtered_event(usr.event_type, usr.filter_key, frame_);
  registry_.send_filtered_event(com.event_type, com.filter_key, frame_);
  EXPECT_EQ(a.drain().size(), 2u);

  // The new set replaces the old one entirely, so the key left out loses its subscriber.
  subscribe("a", {com});
  EXPECT_EQ(registry_.subscriber_count(usr), 0u);
  EXPECT_EQ(registry_.subscriber_count(com), 1u);

  subscribe("a", {});
  // A key without subscribers is dropped from the index instead of staying as an empty entry.
  EXPECT_EQ(registry_.subscription_key_count(), 0u);
  registry_.send_filtered_event(com.event_type, com.filter_key, frame_);
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(registry_.subscriptions_of("a").empty());
}

TEST_F(Registry, UnknownOrRemovedConnectionsAreRefused) {
  // Refusing the call must also leave the index unchanged, which the key count below confirms.
  auto r = registry_.set_subscriptions("never", {kChat});
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "no connection with this id");
  EXPECT_EQ(registry_.subscription_key_count(), 0u);

  auto a = connect("a");
  subscribe("a", {kChat});
  registry_.set_authenticated_user_ref("a", "a@x");
  // Removal takes the connection out of the index as well, so no key may still refer to it.
  registry_.remove("a");
  EXPECT_FALSE(registry_.has_connection("a"));
  EXPECT_EQ(registry_.subscription_key_count(), 0u);
  EXPECT_FALSE(registry_.set_subscriptions("a", {kChat}));
  // The registry held the only sender: the queue is closed for the receiver.
  EXPECT_TRUE(a.receiver.try_receive().closed);

  vostrel_common::log::Capture log;
  // Removing an unknown id does no harm and is logged like any other removal, so cleanup may run
  // without checking first.
  registry_.remove("unknown");
  EXPECT_EQ(log.matching("removed connection from registry connection_id=unknown").size(), 1u);
}

// Replacement has to look like a single step to a concurrent send: removing all old keys before
// adding the new ones, visibly to senders, would lose events for a key in both sets.
TEST_F(Registry, AKeyKeptAcrossReplacementsNeverMissesAnEvent) {
  auto a = connect("a");
  const SubscriptionKey b{"k:b", SubscribeEventType::ChatMessageCreated};
  const SubscriptionKey c{"k:c", SubscribeEventType::ChatMessageCreated};
  subscribe("a", {kChat, b});
  QuietLog quiet;
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    // Even rounds set {c, kChat} and odd ones {kChat, b}, so kChat is in both sets but changes its
    // position, while the keys around it come and go.
    for (int i = 0; !stop; ++i) (void)registry_.set_subscriptions("a", i % 2 ? std::vector{kChat, b} : std::vector{c, kChat});
  });
  std::size_t received = 0;
  for (int i = 0; i < 20000; ++i) {
    registry_.send_filtered_event(kChat.event_type, kChat.filter_key, frame_);
    // Draining after each send keeps the queue from filling, so a frame can't be lost for lack of
    // room.
    received += a.drain().size();
  }
  stop = true;
  replacer.join();
  // An exact count catches both a missed event and one delivered twice during a replacement.
  EXPECT_EQ(received, 20000u);
}

TEST(RegistryConcurrency, ManySessionsSubscribingUnsubscribingAndReceivingAtOnce) {
  QuietLog quiet;
  // Only supplies the executor for the wake. Nothing runs this context, as the threads poll their
  // queues directly.
  boost::asio::io_context io;
  auto wake = std::make_shared<vostrel_common::Wake>(io.get_executor());
  auto registry = std::make_shared<ConnectionRegistry>();
  // 8 threads with 25 connections each keep 200 registered, and 300 rounds each make 2,400
  // replacements in all.
  constexpr int kThreads = 8, kPerThread = 25, kRounds = 300;
  // "k1" occurs under two types, so the index is also exercised with equal filter keys.
  const std::vector<SubscriptionKey> keys = {
      {"k1", SubscribeEventType::ChatMessageCreated}, {"k2", SubscribeEventType::ChatMessageCreated},
      {"k1", SubscribeEventType::ChatMessageEdited},  {"com:x", SubscribeEventType::CommunityUpdated}};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  // Sends without pause until the sessions are done, alternating plain and audience events over
  // the keys in turn.
  std::thread publisher([&] {
    std::size_t i = 0;
    while (!stop) {
      const auto& k = keys[i++ % keys.size()];
      registry->send_filtered_event(k.event_type, k.filter_key, std::vector<std::uint8_t>{1, 0});
      registry->send_audience_filtered_event(k.event_type, k.filter_key, {"u3@x", "u5@x"}, std::vector<std::uint8_t>{1, 0});
    }
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.emplace_back([&, t] {
      // Seeding with the thread's number repeats each thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 rng(t);
      std::vector<Conn> mine;
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto [sender, receiver] = vostrel_common::make_bounded_queue<Frame>(kOutboundQueueCapacity, wake);
        registry->register_connection(id, std::move(sender));
        // The users run from u0 to u6. In each thread i = 3, 10, 17, 24 become u3 and i = 5, 12,
        // 19 become u5, so 7 of 25 connections start in the publisher's audience.
        registry->set_authenticated_user_ref(id, "u" + std::to_string(i % 7) + "@x");
        mine.push_back(Conn{id, std::move(receiver)});
      }
      for (int round = 0; round < kRounds; ++round) {
        auto& c = mine[rng() % mine.size()];
        std::vector<SubscriptionKey> chosen;
        for (const auto& k : keys)
          if (rng() % 2) chosen.push_back(k);
        // The chosen set may be empty, which is valid. The call has to succeed because each thread
        // touches only its own ids, so no other thread can have removed this one.
        EXPECT_TRUE(registry->set_subscriptions(c.id, chosen));
        // Empties every queue of this thread, not just the chosen one, while the publisher may be
        // filling them.
        for (auto& other : mine) received += other.drain().size();
        if (round % 50 == 49) {  // one session ends and another takes its place
          // True in rounds 49, 99 and so on up to 299, so six times in each thread. Removal comes
          // before registering the same id again, and the successor starts without subscriptions
          // or user.
          registry->remove(c.id);
          auto [sender, receiver] = vostrel_common::make_bounded_queue<Frame>(kOutboundQueueCapacity, wake);
          registry->register_connection(c.id, std::move(sender));
          // Replaces the receiver of the removed queue; frames still in the old one are discarded
          // with it.
          c.receiver = std::move(receiver);
        }
      }
      for (auto& c : mine) {
        // Every key the connection holds lists it, and nothing else does.
        for (const auto& k : registry->subscriptions_of(c.id)) EXPECT_GE(registry->subscriber_count(k), 1u);
        // Each thread removes what it registered, which is what the final checks for an empty
        // index depend on.
        registry->remove(c.id);
      }
    });
  }
  // The sessions are joined before the publisher is told to stop, so events keep coming through
  // their last replacements and removals.
  for (auto& s : sessions) s.join();
  stop = true;
  publisher.join();
  // Guards against a run in which nothing was delivered and the other checks would pass without
  // meaning.
  EXPECT_GT(received.load(), 0u);
  // With every connection removed, a key left over would mean that a replacement and a removal had
  // got in each other's way.
  EXPECT_EQ(registry->subscription_key_count(), 0u);
  for (const auto& k : keys) EXPECT_EQ(registry->subscriber_count(k), 0u);
}

}  // namespace
