// The media session registry and the byte budget: shared entries, last-leave removal, members
// the relay reaches, and the bucket's caps and refill on a given clock.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/media_session.hpp"

using namespace vostrel_common;
using namespace std::chrono_literals;

TEST(ByteBudget, RefusesAboveCapacityDrainsAndRefills) {
  const auto t0 = ByteBudget::Clock::now();
  ByteBudget budget(ByteBudget::kCapacity, ByteBudget::kCapacity, t0);
  EXPECT_TRUE(budget.try_take(0, t0));
  EXPECT_FALSE(budget.try_take(ByteBudget::kCapacity + 1, t0));
  EXPECT_EQ(budget.available(t0), ByteBudget::kCapacity);
  EXPECT_TRUE(budget.try_take(ByteBudget::kCapacity, t0));
  EXPECT_FALSE(budget.try_take(1, t0));
  // Half a second gives back half the capacity, never more than the capacity later on.
  EXPECT_FALSE(budget.try_take(ByteBudget::kCapacity / 2 + 1, t0 + 500ms));
  EXPECT_TRUE(budget.try_take(ByteBudget::kCapacity / 2, t0 + 500ms));
  EXPECT_EQ(budget.available(t0 + 500ms), 0u);
  EXPECT_EQ(budget.available(t0 + 10s), ByteBudget::kCapacity);
}

TEST(ByteBudget, ConcurrentTakesNeverOverdraw) {
  const auto t0 = ByteBudget::Clock::now();
  ByteBudget budget(1000, 1, t0);
  std::atomic<int> taken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        if (budget.try_take(7, t0)) ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1000 / 7);
  EXPECT_EQ(budget.available(t0), 1000u % 7);
}

TEST(MediaSessionRegistry, JoinsShareOneSessionAndTheLastLeaveRemovesIt) {
  MediaSessionRegistry registry("video", "test");
  auto first = registry.join_or_get_session("s1", "c1");
  auto second = registry.join_or_get_session("s1", "c2");
  registry.join_or_get_session("s1", "c2");  // a repeat join stays one member
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->member_ids(), (std::vector<std::string>{"c1", "c2"}));

  EXPECT_FALSE(registry.leave("unknown", "c1"));
  EXPECT_FALSE(registry.leave("s1", "c1"));
  EXPECT_EQ(registry.find("s1"), first);
  EXPECT_TRUE(registry.leave("s1", "c2"));
  EXPECT_EQ(registry.find("s1"), nullptr);
  EXPECT_EQ(registry.session_count(), 0u);

  // The same id again is a new session.
  auto again = registry.join_or_get_session("s1", "c3");
  EXPECT_NE(again, first);
  EXPECT_EQ(again->member_count(), 1u);
}

TEST(MediaSessionRegistry, SnapshotsKeepTheirMembersAndARejoinTakesTheNewQueue) {
  MediaSessionRegistry registry("voice", "test");
  boost::asio::io_context io;
  auto wake = std::make_shared<Wake>(io.get_executor());
  auto [old_tx, old_rx] = make_bounded_queue<SharedBytes>(4, wake);
  auto [new_tx, new_rx] = make_bounded_queue<SharedBytes>(4, wake);
  auto session = registry.join_or_get_session("s", "c1", MediaMember{"", old_tx, nullptr});
  auto before = session->members();
  registry.join_or_get_session("s", "c1", MediaMember{"", new_tx, nullptr});
  registry.join_or_get_session("s", "c2");
  // A snapshot taken before stays as it was while the set changes.
  ASSERT_EQ(before->size(), 1u);
  auto now = session->members();
  ASSERT_EQ(now->size(), 2u);
  EXPECT_EQ((*now)[0].connection_id, "c1");
  ASSERT_TRUE((*now)[0].outbound.try_send(std::make_shared<const std::vector<std::uint8_t>>(1, 1)));
  EXPECT_TRUE(new_rx.try_receive().item);
  EXPECT_FALSE(old_rx.try_receive().item);
  EXPECT_FALSE(registry.leave("s", "c1"));
  EXPECT_EQ(session->member_ids(), std::vector<std::string>{"c2"});
  EXPECT_EQ(before->size(), 1u);
}

TEST(MediaSessionRegistry, ConcurrentJoinAndLeaveNeverLoseAMember) {
  MediaSessionRegistry registry("video", "test");
  // One member always stays; others come and go: the session must never vanish under it.
  auto anchor = registry.join_or_get_session("s", "anchor");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        const auto id = "c" + std::to_string(t) + "-" + std::to_string(k);
        auto s = registry.join_or_get_session("s", id);
        EXPECT_EQ(s, anchor);
        EXPECT_FALSE(registry.leave("s", id));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(anchor->member_ids(), std::vector<std::string>{"anchor"});
  EXPECT_TRUE(registry.leave("s", "anchor"));
}
