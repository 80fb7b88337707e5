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
    posted_ = false;
  }
  for (const auto& entry : taken_) entry.port->deliver(*entry.parcel);
  taken_.clear();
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

void hand_over(std::span<RelayPort* const> ports, const std::shared_ptr<const RelayParcel>& parcel) {
  thread_local std::vector<RelayPort*> sorted;
  sorted.assign(ports.begin(), ports.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RelayPort* a, const RelayPort* b) { return &a->inbox() < &b->inbox(); });
  for (std::size_t first = 0; first < sorted.size();) {
    std::size_t last = first + 1;
    while (last < sorted.size() && &sorted[last]->inbox() == &sorted[first]->inbox()) ++last;
    sorted[first]->inbox().push(std::span<RelayPort* const>(sorted.data() + first, last - first), parcel);
    first = last;
  }
}

}  // namespace vostrel_common
