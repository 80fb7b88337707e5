#pragma once
// The memory that request bodies may hold at once, across every connection and protocol of the
// process. A front end reserves a body's size before it reads the body and gives it back once
// the request has been answered; a reservation that does not fit is refused (503) instead of
// waiting, so that a flood of large bodies cannot grow the process without bound.
//
// Thread-safe; reservations are RAII and movable.

#include <atomic>
#include <cstddef>

namespace vostrel_net::http {

class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Adds `bytes` to the reservation when the process total stays within `limit`; false (and
  // nothing reserved) otherwise.
  bool grow(std::size_t bytes, std::size_t limit);
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// Bytes reserved by every live reservation of the process.
std::size_t body_bytes_in_flight();

}  // namespace vostrel_net::http
