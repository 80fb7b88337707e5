#pragma once
// Turns per key: tasks that would otherwise queue on one lock outside the process (a database
// row's) take turns here first, one task per key at a time, the others waiting in arrival order
// while they hold nothing else. Tasks of other keys never wait for them. A key's entry exists only
// while a task holds or waits for its turn.
// Thread-safe; tasks on any executor. A waiting task that is cancelled, or destroyed with its
// context, leaves its place, and a turn handed to it passes on to the next in line. Share it by
// shared_ptr: turns and waiting places keep it alive.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace vostrel_common {

class KeyedTurns : public std::enable_shared_from_this<KeyedTurns> {
 public:
  // The key's turn while it lives; destroying it hands the turn to the next in line.
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class KeyedTurns;
    Turn(std::shared_ptr<KeyedTurns> owner, std::string key)
        : owner_(std::move(owner)), key_(std::move(key)) {}
    void pass();
    std::shared_ptr<KeyedTurns> owner_;
    std::string key_;
  };

  static std::shared_ptr<KeyedTurns> create();

  // The key's turn once every task before it has had its own; nothing when the waiting task is
  // cancelled.
  boost::asio::awaitable<std::optional<Turn>> take(std::string key);

  // Keys with a task holding or waiting for their turn, and the tasks waiting over all keys.
  std::size_t keys() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  struct Place;
  struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiting;  // the holder is not in it
  };
  KeyedTurns() = default;
  void pass_locked(const std::string& key);
  void leave_locked(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t waiting_ = 0;
};

}  // namespace vostrel_common
