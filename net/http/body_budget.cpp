/*
 * Counts reserved body bytes in one process-wide atomic, raised by compare-and-swap and lowered on
 * release.
 */
#include "net/http/body_budget.hpp"

namespace vostrel_net::http {

namespace {
std::atomic<std::size_t> in_flight{0};
}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    // Overwriting bytes_ first would leave the old bytes counted for good.
    release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyReservation::grow(std::size_t bytes, std::size_t limit) {
  std::size_t current = in_flight.load(std::memory_order_relaxed);
  do {
    // Subtracting cannot wrap once bytes <= limit: at limit 100 with 70 taken, 31 is refused.
    if (bytes > limit || current > limit - bytes) return false;
  } while (!in_flight.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

void BodyReservation::release() {
  if (bytes_ != 0) in_flight.fetch_sub(bytes_, std::memory_order_relaxed);
  // Zeroed so that the destructor gives nothing back twice.
  bytes_ = 0;
}

std::size_t body_bytes_in_flight() { return in_flight.load(std::memory_order_relaxed); }

}  // namespace vostrel_net::http
