// Relayed datagrams through the receivers' workers: the outbound queue's direct path never lets an
// item overtake one that waits or that the receiver holds back, and an inbox delivers each
// receiver's parcels in order, on its own executor, with one wake-up per pass and one delivery per
// receiver and pass; relays through the senders' worker wait for the work queued there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/bounded_queue.hpp"
#include "common/relay_inbox.hpp"

using namespace vostrel_common;

namespace {

std::vector<int> drain(QueueReceiver<int>& rx) {
  std::vector<int> out;
  while (auto item = rx.try_receive().item) out.push_back(*item);
  return out;
}

}  // namespace

TEST(BoundedQueue, TheDirectPathTakesOnlyWhatNothingWaitsBefore) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(4, std::make_shared<Wake>(io.get_executor()));
  std::vector<int> direct;
  std::size_t room = 100;  // what the direct path takes of each offer
  auto take = [&](std::span<const int> items) {
    const std::size_t n = std::min(room, items.size());
    direct.insert(direct.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  };
  auto offer = [&](std::vector<int> items) { return tx.try_send_all(std::span<const int>(items), take); };

  EXPECT_EQ(offer({1, 2}), 0u);
  EXPECT_EQ(direct, (std::vector<int>{1, 2}));
  // An item waits: what follows queues behind it.
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(offer({4}), 0u);
  // The receiver takes 3 and holds it back: 5 still queues, behind 4.
  EXPECT_EQ(rx.try_receive_and_hold().item, std::optional<int>(3));
  EXPECT_EQ(offer({5}), 0u);
  EXPECT_EQ(rx.try_receive_and_hold().item, std::optional<int>(4));
  EXPECT_EQ(rx.try_receive_and_hold().item, std::optional<int>(5));
  EXPECT_EQ(offer({6}), 0u);
  EXPECT_EQ(rx.try_receive_and_hold().item, std::optional<int>(6));
  // Nothing waits and nothing is held: direct again.
  EXPECT_FALSE(rx.try_receive_and_hold().item);
  EXPECT_EQ(offer({7}), 0u);
  EXPECT_EQ(direct, (std::vector<int>{1, 2, 7}));
  // The direct path takes a prefix (its connection filled up): the rest queue in order, and what the
  // full queue refuses is counted as dropped.
  room = 1;
  EXPECT_EQ(offer({8, 9, 10, 11, 12, 13}), 1u);
  EXPECT_EQ(direct, (std::vector<int>{1, 2, 7, 8}));
  EXPECT_EQ(drain(rx), (std::vector<int>{9, 10, 11, 12}));
  rx.close();
  EXPECT_EQ(offer({14}).error(), TrySendError::closed);
  EXPECT_EQ(direct, (std::vector<int>{1, 2, 7, 8}));
}

namespace {

struct RecordingPort : RelayPort {
  using RelayPort::RelayPort;
  void deliver(std::span<const SharedBytes> datagrams) override {
    ++deliveries;
    for (const auto& d : datagrams) got.push_back(std::string(d->begin(), d->end()));
  }
  std::vector<std::string> got;
  int deliveries = 0;
};

std::shared_ptr<const RelayParcel> parcel(std::vector<std::string> texts) {
  auto p = std::make_shared<RelayParcel>();
  for (const auto& t : texts)
    p->push_back(std::make_shared<const std::vector<std::uint8_t>>(t.begin(), t.end()));
  return p;
}

}  // namespace

TEST(RelayInbox, EachWorkerDeliversItsReceiversParcelsInOrderInOnePass) {
  boost::asio::io_context first_worker, second_worker;
  RelayInboxes inboxes;
  auto first = inboxes.for_executor(first_worker.get_executor());
  auto second = inboxes.for_executor(second_worker.get_executor());
  ASSERT_NE(first, second);
  EXPECT_EQ(inboxes.for_executor(first_worker.get_executor()), first);
  auto a = std::make_shared<RecordingPort>(first);
  auto b = std::make_shared<RecordingPort>(second);
  auto c = std::make_shared<RecordingPort>(first);
  std::vector<RelayPort*> ports{a.get(), b.get(), c.get()};

  hand_over(ports, parcel({"f1-0", "f1-1"}));
  hand_over(ports, parcel({"f2-0"}));
  // Nothing is delivered on the relay's thread; each worker takes all its inbox holds in one handler.
  EXPECT_TRUE(a->got.empty() && b->got.empty() && c->got.empty());
  EXPECT_EQ(first_worker.poll(), 1u);
  EXPECT_EQ(a->got, (std::vector<std::string>{"f1-0", "f1-1", "f2-0"}));
  EXPECT_EQ(c->got, a->got);
  EXPECT_TRUE(b->got.empty());
  EXPECT_EQ(second_worker.poll(), 1u);
  EXPECT_EQ(b->got, a->got);

  // The inbox keeps a port whose other owners let it go until it has delivered to it.
  std::weak_ptr<RecordingPort> gone = b;
  RelayPort* raw = b.get();
  hand_over(std::span<RelayPort* const>(&raw, 1), parcel({"f3-0"}));
  b.reset();
  ASSERT_FALSE(gone.expired());
  second_worker.restart();
  EXPECT_EQ(second_worker.poll(), 1u);
  EXPECT_TRUE(gone.expired());
}

// On the senders' worker, the first relay of a burst leaves at once; those made before the work
// queued there meanwhile has run leave together, each worker's share under one wake-up, and each
// receiver takes them in one delivery, every sender's datagrams in the order relayed.
TEST(RelayInbox, ABurstOfRelaysFromOneWorkerReachesEachReceiverInOneDelivery) {
  boost::asio::io_context senders_worker, other_worker;
  RelayInboxes inboxes;
  auto here = inboxes.for_executor(senders_worker.get_executor());
  auto there = inboxes.for_executor(other_worker.get_executor());
  auto a = std::make_shared<RecordingPort>(here);
  auto b = std::make_shared<RecordingPort>(there);
  auto c = std::make_shared<RecordingPort>(there);
  std::vector<RelayPort*> all{a.get(), b.get(), c.get()};
  std::vector<RelayPort*> only_b{b.get()};

  hand_over(all, parcel({"s1-f1"}), here.get());
  hand_over(all, parcel({"s2-f1-0", "s2-f1-1"}), here.get());
  hand_over(only_b, parcel({"s3-f1"}), here.get());
  hand_over(all, parcel({"s1-f2"}), here.get());
  EXPECT_EQ(other_worker.poll(), 1u);
  EXPECT_EQ(b->got, (std::vector<std::string>{"s1-f1"}));
  EXPECT_EQ(c->got, b->got);

  // Its own inbox's first pass, the hand-over of the rest, and its own inbox's second pass.
  EXPECT_EQ(senders_worker.poll(), 3u);
  const std::vector<std::string> burst{"s1-f1", "s2-f1-0", "s2-f1-1", "s1-f2"};
  EXPECT_EQ(a->got, burst);
  EXPECT_EQ(a->deliveries, 2);
  other_worker.restart();
  EXPECT_EQ(other_worker.poll(), 1u);
  EXPECT_EQ(b->got, (std::vector<std::string>{"s1-f1", "s2-f1-0", "s2-f1-1", "s3-f1", "s1-f2"}));
  EXPECT_EQ(c->got, burst);
  EXPECT_EQ(b->deliveries, 2);
  EXPECT_EQ(c->deliveries, 2);

  // Once the pass has run, the next relay leaves at once again.
  hand_over(only_b, parcel({"s3-f2"}), here.get());
  other_worker.restart();
  EXPECT_EQ(other_worker.poll(), 1u);
  EXPECT_EQ(b->got.back(), "s3-f2");
  EXPECT_EQ(b->deliveries, 3);
}
