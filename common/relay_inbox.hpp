#pragma once
// Relayed datagrams handed to the worker that serves their receiver. A relay queues a frame's
// datagrams for each receiver in the inbox of that receiver's worker, and the worker takes all its
// inbox holds in one pass: one wake-up of a worker per relay and worker, not one of each
// receiver's task per datagram, and each receiver takes the datagrams of a pass in one delivery,
// so that they leave together. After a relay made on the sender's own worker, the next ones made
// there wait until the work queued on it meanwhile has run: the relays of a burst of senders then
// reach each other worker under one lock and one wake-up. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/media_session.hpp"

namespace vostrel_common {

class RelayInbox;

// The datagrams of one relayed frame for the receivers that take the same datagram size.
using RelayParcel = std::vector<SharedBytes>;

// One receiver as its worker's inbox reaches it; always owned by a shared_ptr.
class RelayPort : public std::enable_shared_from_this<RelayPort> {
 public:
  explicit RelayPort(std::shared_ptr<RelayInbox> inbox) : inbox_(std::move(inbox)) {}
  virtual ~RelayPort() = default;
  RelayPort(const RelayPort&) = delete;
  RelayPort& operator=(const RelayPort&) = delete;

  // On the inbox's executor: the datagrams, in order.
  virtual void deliver(std::span<const SharedBytes> datagrams) = 0;
  RelayInbox& inbox() const { return *inbox_; }

 private:
  std::shared_ptr<RelayInbox> inbox_;
};

class RelayInbox : public std::enable_shared_from_this<RelayInbox> {
 public:
  explicit RelayInbox(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Queues `parcel` for every port of `ports` (all of this inbox), under one lock; the worker is
  // woken when its inbox was empty.
  void push(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel);
  // Hands `parcel` to `ports` (of any inboxes) from the relaying sender's own worker: at once when
  // it is the first since the last pass, else queued here and handed to their inboxes, in order,
  // once the work that was queued on this worker when the first came has run.
  void push_outgoing(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel);

 private:
  struct Entry {
    std::shared_ptr<RelayPort> port;
    std::shared_ptr<const RelayParcel> parcel;
  };
  void drain();
  void send_outgoing();

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<Entry> waiting_;  // under mutex_
  bool posted_ = false;         // under mutex_: a drain is on its way or running
  std::vector<Entry> taken_;    // the drain's
  std::mutex outgoing_mutex_;
  std::vector<Entry> outgoing_;        // under outgoing_mutex_
  bool outgoing_posted_ = false;       // under outgoing_mutex_: a hand-over is on its way or running
  std::vector<Entry> outgoing_taken_;  // the hand-over's
};

// The inboxes of a service, one per executor's context (one per worker).
class RelayInboxes {
 public:
  std::shared_ptr<RelayInbox> for_executor(const boost::asio::any_io_executor& executor);

 private:
  std::mutex mutex_;
  std::vector<std::pair<const void*, std::shared_ptr<RelayInbox>>> inboxes_;
};

// Hands `parcel` to each of `ports` through their inboxes: one lock and at most one wake-up per
// inbox. With `from`, the inbox of the worker the caller runs on (the sender's), it goes through
// that worker's outgoing list (see RelayInbox::push_outgoing); a sender must always relay with
// the same `from` or always without, for its datagrams to keep their order. The ports must
// outlive the call; the inboxes keep them until delivered.
void hand_over(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel,
               RelayInbox* from = nullptr);

}  // namespace vostrel_common
