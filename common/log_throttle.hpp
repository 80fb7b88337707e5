#pragma once
// Bounds how often one repeated failure is logged. The first occurrence after a quiet interval is
// logged at once; those that follow within the interval are only counted, and the next line
// stands for all of them: the first occurrence after the interval, or, once things work again,
// the line that `settle` asks for. So an outage writes one line per interval, whatever its rate.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel_common::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // What to log now: the occurrences the line stands for (1 for a lone one) and the detail of
  // the latest of them.
  struct Line {
    std::uint64_t count = 0;
    std::string detail;
  };

  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  // One occurrence with its detail: a line to log now, or none when it is only counted.
  std::optional<Line> occurred(std::string detail, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    ++pending_;
    detail_ = std::move(detail);
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    return take(now);
  }

  // The occurrences counted since the last line, once the interval since it has passed: a
  // success after an outage reports how much of it went unlogged.
  std::optional<Line> settle(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (pending_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
    return take(now);
  }

 private:
  Line take(Clock::time_point now) {
    last_line_ = now;
    Line line{pending_, std::move(detail_)};
    pending_ = 0;
    detail_.clear();
    return line;
  }

  std::mutex mutex_;
  const Clock::duration interval_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t pending_ = 0;
  std::string detail_;
};

}  // namespace vostrel_common::log
