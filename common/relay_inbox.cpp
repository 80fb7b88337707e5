#include "common/relay_inbox.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "common/log.hpp"
#include "common/log_throttle.hpp"

namespace vostrel_common {

namespace {
// Entries an inbox holds for a worker that does not come round to it: past them relays are
// dropped, as a receiver's full outbound queue drops them.
constexpr std::size_t kInboxCapacity = 1u << 16;

log::Throttle overflow_log{std::chrono::seconds(10)};

// The inboxes of `items` (`inbox_of` each), each once, in order of first sight.
template <class Items, class InboxOf>
void distinct_inboxes(const Items& items, InboxOf inbox_of, std::vector<RelayInbox*>& out) {
  out.clear();
  for (const auto& item : items) {
    RelayInbox* inbox = inbox_of(item);
    if (std::find(out.begin(), out.end(), inbox) == out.end()) out.push_back(inbox);
  }
}

void note_overflow(std::size_t dropped) {
  auto line = overflow_log.occurred(std::to_string(dropped));
  if (!line) return;
  log::warn("vostrel_common::relay_inbox", "relay inbox full: relayed datagrams dropped",
            {{"receivers", line->detail}, {"times", std::to_string(line->count)}});
}
}  // namespace

void RelayInbox::push(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel) {
  bool post = false;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (RelayPort* port : ports) {
      if (waiting_.size() >= kInboxCapacity) {
        ++dropped;
        continue;
      }
      waiting_.push_back({port->shared_from_this(), parcel});
    }
    post = !posted_ && !waiting_.empty();
    posted_ = posted_ || post;
  }
  if (dropped > 0) note_overflow(dropped);
  if (post) boost::asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void RelayInbox::drain() {
  {
    std::lock_guard lock(mutex_);
    taken_.swap(waiting_);
  }
  // Each receiver's entries together, in the order they came: one delivery, and so one pass
  // through its queue and connection, per receiver and pass. Sorted as (port, arrival) pairs: no
  // entry moves and nothing is allocated, as a stable sort of the entries would each pass.
  thread_local std::vector<std::pair<RelayPort*, std::size_t>> order;
  order.clear();
  for (std::size_t i = 0; i < taken_.size(); ++i) order.emplace_back(taken_[i].port.get(), i);
  std::sort(order.begin(), order.end());
  thread_local std::vector<SharedBytes> datagrams;
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first + 1;
    while (last < order.size() && order[last].first == order[first].first) ++last;
    if (last - first == 1) {
      order[first].first->deliver(*taken_[order[first].second].parcel);
    } else {
      datagrams.clear();
      for (std::size_t i = first; i < last; ++i) {
        const auto& parcel = *taken_[order[i].second].parcel;
        datagrams.insert(datagrams.end(), parcel.begin(), parcel.end());
      }
      order[first].first->deliver(datagrams);
      datagrams.clear();
    }
    first = last;
  }
  taken_.clear();
  // The next pass is posted only now: passes never overlap on a context run by several threads.
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    again = !waiting_.empty();
    posted_ = again;
  }
  if (again) boost::asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void RelayInbox::push_outgoing(std::span<RelayPort* const> ports,
                               const std::shared_ptr<const RelayParcel>& parcel) {
  {
    std::lock_guard lock(outgoing_mutex_);
    if (outgoing_posted_) {
      for (RelayPort* port : ports) outgoing_.push_back({port->shared_from_this(), parcel});
      return;
    }
    // The first relay of a burst leaves at once (a lone sender waits for nothing); those made
    // before the pass posted here has run follow together. Nothing of this worker's waits here now,
    // so the order is kept.
    outgoing_posted_ = true;
  }
  hand_over(ports, parcel);
  boost::asio::post(executor_, [self = shared_from_this()] { self->send_outgoing(); });
}

void RelayInbox::send_outgoing() {
  {
    std::lock_guard lock(outgoing_mutex_);
    outgoing_taken_.swap(outgoing_);
  }
  // Each inbox's entries under one lock, in the order relayed: a receiver's datagrams keep the
  // order of each sender. The inboxes are the workers, few: a scan per inbox costs less than a sort.
  std::size_t dropped = 0;
  thread_local std::vector<RelayInbox*> inboxes;
  distinct_inboxes(
      outgoing_taken_, [](const Entry& e) { return &e.port->inbox(); }, inboxes);
  for (RelayInbox* inbox : inboxes) {
    bool post = false;
    {
      std::lock_guard lock(inbox->mutex_);
      for (auto& entry : outgoing_taken_) {
        if (!entry.port || &entry.port->inbox() != inbox) continue;  // moved to an earlier inbox
        if (inbox->waiting_.size() >= kInboxCapacity) {
          ++dropped;
          continue;
        }
        inbox->waiting_.push_back(std::move(entry));
      }
      post = !inbox->posted_ && !inbox->waiting_.empty();
      inbox->posted_ = inbox->posted_ || post;
    }
    if (post) boost::asio::post(inbox->executor_, [target = inbox->shared_from_this()] { target->drain(); });
  }
  outgoing_taken_.clear();
  if (dropped > 0) note_overflow(dropped);
  bool again = false;
  {
    std::lock_guard lock(outgoing_mutex_);
    again = !outgoing_.empty();
    outgoing_posted_ = again;
  }
  if (again) boost::asio::post(executor_, [self = shared_from_this()] { self->send_outgoing(); });
}

std::shared_ptr<RelayInbox> RelayInboxes::for_executor(const boost::asio::any_io_executor& executor) {
  const void* context = &boost::asio::query(executor, boost::asio::execution::context);
  std::lock_guard lock(mutex_);
  for (const auto& [key, inbox] : inboxes_) {
    if (key == context) return inbox;
  }
  inboxes_.emplace_back(context, std::make_shared<RelayInbox>(executor));
  return inboxes_.back().second;
}

void hand_over(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel,
               RelayInbox* from) {
  if (from != nullptr) {
    from->push_outgoing(ports, parcel);
    return;
  }
  thread_local std::vector<RelayInbox*> inboxes;
  distinct_inboxes(
      ports, [](const RelayPort* port) { return &port->inbox(); }, inboxes);
  if (inboxes.size() == 1) {
    inboxes.front()->push(ports, parcel);
    return;
  }
  thread_local std::vector<RelayPort*> group;
  for (RelayInbox* inbox : inboxes) {
    group.clear();
    for (RelayPort* port : ports) {
      if (&port->inbox() == inbox) group.push_back(port);
    }
    inbox->push(group, parcel);
  }
}

}  // namespace vostrel_common
