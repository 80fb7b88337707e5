#pragma once
// A value that is set at most once and read from other tasks.

#include <mutex>
#include <optional>
#include <utility>

namespace vostrel_common {

template <class T>
class OnceCell {
 public:
  // False when already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace vostrel_common
