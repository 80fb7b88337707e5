#include "common/log.hpp"
#include "common/log_enabled.hpp"
#include "common/log_line.hpp"
#include "common/log_span.hpp"
#include "common/text.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

namespace vostrel_common::log {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CaptureSink() {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>("%l %n %v", spdlog::pattern_time_type::utc, ""));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    lines_.emplace_back(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

namespace {

// Appends a text to any of the outputs a line is written into: a std::string, spdlog's buffer, a
// queue block.
template <class Out>
void put(Out& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The bytes a value may hold and be written as it stands: every field of every request line
// goes through this test.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '=' && c != '\\';
  return table;
}();

bool plain(std::string_view value) {
  if (value.empty()) return false;
  for (char ch : value)
    if (!kPlainBytes[static_cast<unsigned char>(ch)]) return false;
  return true;
}

// `value` in quotes, escaped, with `suffix` (plain bytes) before the closing quote.
template <class Out>
void append_quoted(Out& out, std::string_view value, std::string_view suffix = {}) {
  out.push_back('"');
  std::size_t run = 0;  // bytes before `i` still to be copied as they stand
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') continue;
    put(out, value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\r':
        put(out, "\\r");
        break;
      case '\t':
        put(out, "\\t");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, escape + sizeof escape);
      }
    }
  }
  put(out, value.substr(run));
  put(out, suffix);
  out.push_back('"');
}

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// "...[N bytes]", written after a cut text, in `room`.
std::string_view cut_suffix(std::array<char, 40>& room, std::size_t size) {
  char* at = std::copy_n("...[", 4, room.data());
  at = std::to_chars(at, room.data() + room.size(), size).ptr;
  at = std::copy_n(" bytes]", 7, at);
  return std::string_view(room.data(), static_cast<std::size_t>(at - room.data()));
}

template <class Out>
void append_value(Out& out, std::string_view value) {
  if (value.size() > kMaxValueBytes) {
    // A huge value (a request body, a description) would flood the output: keep its start and size.
    std::array<char, 40> room;
    append_quoted(out, utf8_prefix(value, kMaxValueBytes), cut_suffix(room, value.size()));
  } else if (plain(value)) {
    put(out, value);
  } else {
    append_quoted(out, value);
  }
}

template <class Out>
void append_event_text(Out& out, std::string_view message, std::span<const Field> fields) {
  if (message.size() > kMaxMessageBytes) {
    std::array<char, 40> room;
    put(out, utf8_prefix(message, kMaxMessageBytes));
    put(out, cut_suffix(room, message.size()));
  } else {
    put(out, message);
  }
  for (const auto& f : fields) {
    out.push_back(' ');
    put(out, f.key);
    out.push_back('=');
    append_value(out, f.value);
  }
}

}  // namespace

namespace {

// The start of a standard output line up to its level: "YYYY-MM-DDThh:mm:ss.ffffffZ " in UTC, the
// date and time of day made once per second.
class LineClock {
 public:
  template <class Buffer>
  void stamp(Buffer& dest, spdlog::log_clock::time_point time) {
    using namespace std::chrono;
    const auto since = duration_cast<microseconds>(time.time_since_epoch());
    auto second = duration_cast<seconds>(since);
    if (second > since) second -= seconds(1);  // before 1970: the fraction stays positive
    if (second.count() != second_ || length_ == 0) remake(second.count());
    char fraction[8];
    put_digits(fraction, (since - second).count(), 6);
    fraction[6] = 'Z';
    fraction[7] = ' ';
    dest.append(clock_, clock_ + length_);
    dest.append(fraction, fraction + 8);
  }

 private:
  void remake(std::int64_t second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm parts{};
    gmtime_r(&t, &parts);
    const int n = std::snprintf(clock_, sizeof clock_, "%04d-%02d-%02dT%02d:%02d:%02d.", parts.tm_year + 1900,
                                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    length_ = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof clock_ - 1) : 0;
    second_ = second;
  }

  std::int64_t second_ = 0;
  char clock_[40] = {};
  std::size_t length_ = 0;
};

// The level as the line shows it, right-aligned in five columns.
template <class Buffer>
void append_level(Buffer& dest, spdlog::level::level_enum level) {
  const auto text = spdlog::level::to_string_view(level);
  for (std::size_t i = text.size(); i < 5; ++i) dest.push_back(' ');
  dest.append(text.data(), text.data() + text.size());
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    clock_.stamp(dest, msg.time);
    msg.color_range_start = dest.size();
    append_level(dest, msg.level);
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    const std::string_view eol = spdlog::details::os::default_eol;
    dest.append(eol.data(), eol.data() + eol.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  LineClock clock_;
};

}  // namespace

namespace {

// A piece of memory lines are written into by one thread and then written out by the writer
// thread as they stand.
struct Block {
  explicit Block(std::size_t size) : capacity(size), data(new char[size]) {}
  std::size_t capacity;
  std::unique_ptr<char[]> data;
};

// Writes into the free part of a block; past its end it writes nothing more and says so.
class BlockOut {
 public:
  BlockOut(char* begin, char* end) : begin_(begin), at_(begin), end_(end) {}
  void append(const char* first, const char* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n > static_cast<std::size_t>(end_ - at_)) {
      overflowed_ = true;
      at_ = end_;
      return;
    }
    // Most pieces of a line are short: copied with fixed-size moves rather than a call.
    if (n >= 8 && n <= 16) {
      std::memcpy(at_, first, 8);
      std::memcpy(at_ + n - 8, first + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(at_, first, 4);
      std::memcpy(at_ + n - 4, first + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) at_[i] = first[i];
    } else {
      std::memcpy(at_, first, n);
    }
    at_ += n;
  }
  void push_back(char c) {
    if (at_ == end_) {
      overflowed_ = true;
      return;
    }
    *at_++ = c;
  }
  bool overflowed() const { return overflowed_; }
  std::string_view written() const {
    return std::string_view(begin_, static_cast<std::size_t>(at_ - begin_));
  }

 private:
  char* begin_;
  char* at_;
  char* end_;
  bool overflowed_ = false;
};

class SharedSink;

// The queue's lock: every worker takes it for a few instructions per line, and a waiter that
// went to sleep in the kernel at once (as a contended std::mutex's does) paid a futex wait, a
// wake-up and the holder's futex wake, many times the section itself. This one tries a while
// first, and sleeps only when the holder is held up.
class BriefLock {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 100;
  std::mutex mutex_;
};

// The block a thread writes its lines into: a line is formatted once, there, and the writer takes
// it from there. Lines follow each other in the block until it is full; then it goes to the
// writer's queue, which gives it back for reuse once it has written every line of it. A line
// takes no lock and touches nothing another thread writes: the writer finds what is new by
// `committed`, every few milliseconds.
struct ThreadLines {
  SharedSink* sink = nullptr;
  std::unique_ptr<Block> block;  // set and replaced under the sink's lock, which the writer reads it under
  std::size_t used = 0;          // bytes of the block holding whole lines
  std::atomic<std::size_t> committed{0};  // `used`, as the writer reads it
  std::size_t taken = 0;    // the writer's: bytes of the block it has queued for writing (under the lock)
  bool registered = false;  // in the sink's list of threads (under the lock)
  LineClock clock;
  ~ThreadLines();

  // The line `write(out)` writes, formatted after the whole lines of the block; empty, with
  // nothing written, when it is dropped because the queue is full. The writer does not see it
  // until the caller commits it.
  template <class Write>
  std::string_view format(Write&& write);
};

// The one sink every target's logger writes to: standard output plus the live captures. Layout
// changes reach standard output only; a capture keeps its own. Captures see an event at once; the
// console is written by a thread of its own, so that a request never waits for the terminal or
// the pipe. The caller formats its line itself, into a block of its thread's own, and appends
// where it lies to one queue under a short lock; the writer takes what has piled up every few
// milliseconds and writes it with one writev(). Errors are written before the call returns, so
// that nothing of a failure is lost when the process ends right after it. The queue is bounded;
// lines beyond it are counted and dropped.
class SharedSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 16 << 20;
  static constexpr std::chrono::milliseconds kGather{5};
  static constexpr std::size_t kBlockBytes = 32 << 10;
  static constexpr std::size_t kSpareBlocks = (1 << 20) / kBlockBytes;

  SharedSink(std::FILE* target, spdlog::color_mode mode)
      : formatter_(std::make_unique<spdlog::pattern_formatter>()) {
    set_console(target, mode);
    writer_ = std::thread([this] { write_loop(); });
  }
  ~SharedSink() override { stop(); }

  void log(const spdlog::details::log_msg& msg) override {
    bool urgent = msg.level >= spdlog::level::err;
    Formatted& mine = formatted();
    mine.text.clear();
    mine.formatter->format(msg, mine.text);
    const std::string_view text(mine.text.data(), mine.text.size());
    ThreadLines& lines = thread_lines();
    const std::string_view line = lines.format([&](auto& out) { put_coloured(out, msg, text); });
    if (has_captures_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      for (const auto& c : captures_) c->log(msg);
    }
    commit(lines, line, urgent);
  }
  // The event in the standard output's line layout, formatted in one pass into the thread's
  // block, which the writer writes from (no allocation once the blocks are there). False, with
  // nothing written, while another layout is set or a capture must see the event: the caller
  // then hands a formatted message to log().
  bool write_line(spdlog::level::level_enum level, std::string_view span, std::string_view target,
                  std::string_view message, std::span<const Field> fields) {
    if (!should_log(level)) return true;
    if (!line_layout_.load(std::memory_order_relaxed) || has_captures_.load(std::memory_order_relaxed))
      return false;
    const auto now = spdlog::log_clock::now();
    const bool colour = colour_.load(std::memory_order_relaxed);
    // Formatted before the lock is taken: every worker writes two lines per request, and
    // formatting under the queue's lock made them wait on each other.
    ThreadLines& lines = thread_lines();
    const std::string_view line = lines.format([&](auto& out) {
      lines.clock.stamp(out, now);
      if (colour) put(out, colour_code(level));
      append_level(out, level);
      if (colour) put(out, "\033[m");
      out.push_back(' ');
      if (!span.empty()) {
        put(out, span);
        put(out, ": ");
      }
      put(out, target);
      put(out, ": ");
      append_event_text(out, message, fields);
      put(out, spdlog::details::os::default_eol);
    });
    commit(lines, line, level >= spdlog::level::err);
    return true;
  }
  // Writes everything queued so far before it returns.
  void flush() override {
    std::lock_guard write_lock(write_mutex_);
    drain_locked();
  }
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard write_lock(write_mutex_);
    drain_locked();
    const bool line_layout = dynamic_cast<const LineFormatter*>(formatter.get()) != nullptr;
    {
      std::lock_guard lock(formatter_mutex_);
      formatter_ = std::move(formatter);
      generation_.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(mutex_);
    line_layout_.store(line_layout, std::memory_order_relaxed);
  }

  void set_console(std::FILE* target, spdlog::color_mode mode) {
    std::lock_guard write_lock(write_mutex_);
    drain_locked();
    target_ = target;
    bool colour = mode == spdlog::color_mode::always ||
                  (mode == spdlog::color_mode::automatic && spdlog::details::os::in_terminal(target) &&
                   spdlog::details::os::is_color_terminal());
    std::lock_guard lock(mutex_);
    colour_.store(colour, std::memory_order_relaxed);
  }
  void add(std::shared_ptr<CaptureSink> capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(capture));
    has_captures_.store(true, std::memory_order_relaxed);
  }
  void remove(const std::shared_ptr<CaptureSink>& capture) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
    has_captures_.store(!captures_.empty(), std::memory_order_relaxed);
  }
  // Writes what is queued and ends the writer thread; later events are written at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      stopping_.store(true);
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    flush();
  }

  // Gives the thread a block of at least `capacity` bytes, its full one (if any) handed to the
  // writer's queue, to be reused once written. False, the full block kept, while the queue holds
  // its bound: the line that did not fit is dropped and counted.
  bool renew(ThreadLines& lines, std::size_t capacity) {
    std::unique_ptr<Block> fresh;
    {
      std::lock_guard lock(mutex_);
      if (lines.block) {
        if (queued_bytes_ + (lines.used - lines.taken) > kMaxQueuedBytes) {
          ++dropped_;
          return false;
        }
        hand_over_locked(lines);
      }
      if (!lines.registered) {
        threads_.push_back(&lines);
        lines.registered = true;
      }
      if (capacity <= kBlockBytes && !spare_.empty()) {
        fresh = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!fresh) fresh = std::make_unique<Block>(std::max(capacity, kBlockBytes));
    std::lock_guard lock(mutex_);
    lines.block = std::move(fresh);
    return true;
  }
  // Hands the block of a thread that ends to the writer.
  void retire(ThreadLines& lines) {
    std::lock_guard lock(mutex_);
    if (lines.block) hand_over_locked(lines);
    std::erase(threads_, &lines);
    lines.registered = false;
  }

  ThreadLines& thread_lines() {
    thread_local ThreadLines mine;
    mine.sink = this;
    return mine;
  }

 private:
  // A queued line, lines that follow each other in one block, or (`done` set, nothing to write)
  // a block its thread has left, which the writer owns from here on.
  struct Piece {
    const char* data;
    std::size_t size;
    Block* done;
  };

  // A thread's own copy of the layout, remade when the layout changes, and its line buffer.
  struct Formatted {
    const SharedSink* owner = nullptr;
    std::uint64_t generation = 0;
    std::unique_ptr<spdlog::formatter> formatter;
    spdlog::memory_buf_t text;
  };

  Formatted& formatted() {
    thread_local Formatted mine;
    auto generation = generation_.load(std::memory_order_acquire);
    if (mine.owner != this || mine.generation != generation || !mine.formatter) {
      std::lock_guard lock(formatter_mutex_);
      mine.formatter = formatter_->clone();
      mine.generation = generation_.load(std::memory_order_relaxed);
      mine.owner = this;
    }
    return mine;
  }

  // Makes `line`, which `lines` has just formatted after its whole lines, one of them: the writer
  // takes it from there. An empty line was dropped.
  void commit(ThreadLines& lines, std::string_view line, bool urgent) {
    if (line.empty()) return;
    lines.used += line.size();
    lines.committed.store(lines.used, std::memory_order_release);
    // A block made for one long line is not kept by its thread.
    if (lines.block->capacity > kBlockBytes) {
      std::lock_guard lock(mutex_);
      hand_over_locked(lines);
    }
    if (urgent || stopping_.load()) return flush();  // no writer thread after stop
    // Only an idle writer waits to be woken; a busy one comes back by itself.
    if (writer_idle_.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lock(mutex_);
        writer_idle_.store(false);
      }
      wake_.notify_one();
    }
  }

  // Called with mutex_ held: queues what the writer has not taken of the thread's block, and the
  // block after it, to be reused once written; the thread has no block until renew() gives one.
  void hand_over_locked(ThreadLines& lines) {
    if (lines.used > lines.taken) {
      queued_.push_back(Piece{lines.block->data.get() + lines.taken, lines.used - lines.taken, nullptr});
      queued_bytes_ += lines.used - lines.taken;
    }
    queued_.push_back(Piece{nullptr, 0, lines.block.release()});
    lines.used = 0;
    lines.taken = 0;
    lines.committed.store(0, std::memory_order_relaxed);
  }

  // Called with mutex_ held: moves what threads have committed since the last time, after their
  // full blocks, into the queue.
  void take_committed_locked() {
    for (ThreadLines* lines : threads_) {
      if (!lines->block) continue;
      const std::size_t committed = lines->committed.load(std::memory_order_acquire);
      if (committed <= lines->taken) continue;
      queued_.push_back(Piece{lines->block->data.get() + lines->taken, committed - lines->taken, nullptr});
      lines->taken = committed;
    }
  }

  // Called with mutex_ held.
  bool anything_queued_locked() const {
    if (!queued_.empty()) return true;
    for (const ThreadLines* lines : threads_)
      if (lines->block && lines->committed.load(std::memory_order_acquire) > lines->taken) return true;
    return false;
  }

  // The console colours of each level.
  // `text`, the formatter's line for `msg`, with the level's colour around its colour range.
  template <class Out>
  void put_coloured(Out& out, const spdlog::details::log_msg& msg, std::string_view text) const {
    if (!colour_.load(std::memory_order_relaxed) || msg.color_range_end <= msg.color_range_start ||
        msg.color_range_end > text.size())
      return put(out, text);
    put(out, text.substr(0, msg.color_range_start));
    put(out, colour_code(msg.level));
    put(out, text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    put(out, "\033[m");
    put(out, text.substr(msg.color_range_end));
  }

  static std::string_view colour_code(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::critical: return "\033[1m\033[41m";
      default: return "\033[m";
    }
  }

  void write_loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!anything_queued_locked()) {
          writer_idle_.store(true);
          // A line committed from here on finds the writer idle and wakes it. One committed just
          // before may have been missed by both sides (a line's commit takes no fence, which
          // would cost every line far more than this): by the second look, a gather later, it
          // is in memory.
          const auto woken = [this] {
            return stopping_.load(std::memory_order_relaxed) || !writer_idle_.load(std::memory_order_relaxed);
          };
          if (!wake_.wait_for(lock, kGather, [&] { return woken() || anything_queued_locked(); }))
            wake_.wait(lock, woken);
          writer_idle_.store(false, std::memory_order_relaxed);
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
      }
      // Let a batch gather: callers meanwhile find the queue not empty and wake nobody, so a
      // busy server pays one write and no wake-up per few milliseconds, not per event.
      std::this_thread::sleep_for(kGather);
      flush();
    }
  }

  // Called with write_mutex_ held.
  void drain_locked() {
    std::size_t dropped = 0;
    writing_.clear();
    {
      std::lock_guard lock(mutex_);
      take_committed_locked();
      writing_.swap(queued_);
      queued_bytes_ = 0;
      std::swap(dropped, dropped_);
    }
    chunks_.clear();
    for (const auto& piece : writing_)
      if (piece.size != 0) chunks_.push_back(iovec{const_cast<char*>(piece.data), piece.size});
    std::string note;
    if (dropped != 0) {
      std::string text = fmt::format("{} log events dropped: the writer fell behind", dropped);
      spdlog::details::log_msg msg("vostrel_common::log", spdlog::level::warn, text);
      spdlog::memory_buf_t line;
      {
        std::lock_guard lock(formatter_mutex_);
        formatter_->format(msg, line);
      }
      put_coloured(note, msg, std::string_view(line.data(), line.size()));
      chunks_.push_back(iovec{note.data(), note.size()});
    }
    if (!chunks_.empty()) {
      // Past stdio, so that a large batch is one write; whatever stdio holds goes first.
      std::fflush(target_);
      write_all(fileno(target_));
    }
    give_back_blocks();
    // A burst grew the lists: give them back rather than hold them for good.
    if (writing_.capacity() > kKeptPieces) std::vector<Piece>().swap(writing_);
    if (chunks_.capacity() > kKeptPieces) std::vector<iovec>().swap(chunks_);
  }

  // Called with write_mutex_ held: writes chunks_, as far as the output takes them.
  void write_all(int fd) {
    std::size_t next = 0;
    while (fd >= 0 && next < chunks_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(chunks_.size() - next, IOV_MAX));
      const ssize_t n = ::writev(fd, chunks_.data() + next, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto left = static_cast<std::size_t>(n);
      while (next < chunks_.size() && left >= chunks_[next].iov_len) left -= chunks_[next++].iov_len;
      if (left != 0) {
        chunks_[next].iov_base = static_cast<char*>(chunks_[next].iov_base) + left;
        chunks_[next].iov_len -= left;
      }
    }
  }

  // Called with write_mutex_ held, after writing_ is written: the blocks threads left in it are
  // kept for reuse, a few, or freed.
  void give_back_blocks() {
    std::vector<std::unique_ptr<Block>> freed;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    for (const auto& piece : writing_) {
      if (piece.done == nullptr) continue;
      std::unique_ptr<Block> block(piece.done);
      if (block->capacity == kBlockBytes && spare_.size() < kSpareBlocks) {
        spare_.push_back(std::move(block));
      } else {
        freed.push_back(std::move(block));
      }
    }
    writing_.clear();
  }

  static constexpr std::size_t kKeptPieces = 1 << 14;

  BriefLock mutex_;  // queued_, queued_bytes_, threads_, spare_, dropped_, captures_; written under it:
                     // the atomics below
  std::condition_variable_any wake_;
  std::vector<Piece> queued_;
  std::size_t queued_bytes_ = 0;       // of lines in queued_ (full blocks' remainders)
  std::vector<ThreadLines*> threads_;  // those with a block
  std::vector<std::unique_ptr<Block>> spare_;
  std::size_t dropped_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> writer_idle_{false};
  std::vector<std::shared_ptr<CaptureSink>> captures_;
  // Read without the lock, so that a line is formatted only when it will be queued.
  // The layout set is LineFormatter's, which write_line() writes itself.
  std::atomic<bool> line_layout_{false};
  std::atomic<bool> colour_{false};
  std::atomic<bool> has_captures_{false};

  std::mutex formatter_mutex_;  // formatter_
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::uint64_t> generation_{1};

  std::mutex write_mutex_;  // target_, writing_, chunks_
  std::FILE* target_ = stdout;
  std::vector<Piece> writing_;
  std::vector<iovec> chunks_;
  std::thread writer_;
};

template <class Write>
std::string_view ThreadLines::format(Write&& write) {
  for (;;) {
    if (block) {
      BlockOut out(block->data.get() + used, block->data.get() + block->capacity);
      write(out);
      if (!out.overflowed()) return out.written();
    }
    // What is left of the block is too small: a fresh one, or, when a fresh one was too small,
    // one twice its size.
    const std::size_t capacity = block && used == 0 ? block->capacity * 2 : SharedSink::kBlockBytes;
    if (!sink->renew(*this, capacity)) return {};
  }
}

ThreadLines::~ThreadLines() {
  if (sink != nullptr && registered) sink->retire(*this);
}

std::mutex g_mutex;

const std::shared_ptr<SharedSink>& shared_sink() {
  // Never destroyed: loggers may write during other objects' destruction at exit.
  static const std::shared_ptr<SharedSink>* sink = [] {
    auto* made = new std::shared_ptr<SharedSink>(std::make_shared<SharedSink>(stdout, spdlog::color_mode::never));
    // What is queued reaches the output at exit; later events are written at once.
    std::atexit([] { (*sink)->stop(); });
    return made;
  }();
  return *sink;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<spdlog::level::level_enum> level_of(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  using spdlog::level::level_enum;
  if (text == "trace") return level_enum::trace;
  if (text == "debug") return level_enum::debug;
  if (text == "info") return level_enum::info;
  if (text == "warn" || text == "warning") return level_enum::warn;
  if (text == "err" || text == "error") return level_enum::err;
  if (text == "critical") return level_enum::critical;
  if (text == "off") return level_enum::off;
  return std::nullopt;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

std::shared_ptr<spdlog::logger> registered_logger_for(std::string_view target);

// Each thread keeps the loggers it used: the registry's lookup takes a process-wide lock, and a
// request logs at least twice. Loggers are never dropped, so a kept one stays the registered one.
// Targets are mostly constants, so a few recently used ones are found again by where their text
// lies, checked against the logger's name, before the map hashes the text.
const std::shared_ptr<spdlog::logger>& logger_for(std::string_view target) {
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    const std::shared_ptr<spdlog::logger>* logger = nullptr;
  };
  thread_local std::array<Recent, 8> recent;
  thread_local std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, NameHash, std::equal_to<>> kept;
  Recent& slot = recent[(reinterpret_cast<std::uintptr_t>(target.data()) >> 3) % recent.size()];
  if (slot.data == target.data() && slot.size == target.size() &&
      std::string_view((*slot.logger)->name()) == target)
    return *slot.logger;
  auto it = kept.find(target);
  if (it == kept.end()) it = kept.emplace(std::string(target), registered_logger_for(target)).first;
  // The map's entries never move or go: the slot may point at one.
  slot = Recent{target.data(), target.size(), &it->second};
  return it->second;
}

std::shared_ptr<spdlog::logger> registered_logger_for(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  // Takes the registry's formatter and the filter's level for this name.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace

LogFilter parse_log_filter(std::string_view text) {
  LogFilter out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string directive = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!directive.empty()) {
      size_t eq = directive.find('=');
      if (eq == std::string::npos) {
        if (auto l = level_of(directive)) {
          out.global = *l;
        } else {
          out.invalid.push_back(directive);
        }
      } else {
        std::string name = trim(std::string_view(directive).substr(0, eq));
        auto l = level_of(trim(std::string_view(directive).substr(eq + 1)));
        if (name.empty() || !l) {
          out.invalid.push_back(directive);
        } else {
          out.per_logger[name] = *l;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

void init() {
  const char* filter_text = std::getenv("SPDLOG_LEVEL");
  LogFilter filter = parse_log_filter(filter_text != nullptr ? filter_text : "");
  for (const auto& bad : filter.invalid) {
    std::fprintf(stderr, "warning: ignoring invalid log filter directive '%s' in SPDLOG_LEVEL\n",
                 bad.c_str());
  }
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = no_color == nullptr || *no_color == '\0';
  shared_sink()->set_console(stdout, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  spdlog::set_formatter(line_formatter());
  // Code that logs through spdlog's default logger lands in the same stream, named "vostrel".
  spdlog::set_default_logger(logger_for("vostrel"));
  spdlog::details::registry::log_levels levels(filter.per_logger.begin(), filter.per_logger.end());
  auto global = filter.global;
  spdlog::details::registry::instance().set_levels(std::move(levels), &global);
}

void flush() { shared_sink()->flush(); }

void use_standard_error() {
  shared_sink()->set_console(stderr, spdlog::color_mode::never);
}

std::string event_text(std::string_view message, std::span<const Field> fields) {
  std::string out;
  append_event_text(out, message, fields);
  return out;
}

namespace {
thread_local const Span* t_current_span = nullptr;
}  // namespace

Span::Span(spdlog::level::level_enum level, std::string_view target, std::string_view name,
           std::span<const Field> fields) {
  const Span* outer = current_span();
  if (outer != nullptr) text_ = outer->text();
  if (!logger_for(target)->should_log(level)) return;
  if (!text_.empty()) text_ += ':';
  text_ += name;
  text_ += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) text_ += ' ';
    text_ += fields[i].key;
    text_ += '=';
    append_value(text_, fields[i].value);
  }
  text_ += '}';
}

const Span* current_span() { return t_current_span; }

SpanScope::SpanScope(const Span* span) : previous_(t_current_span) { t_current_span = span; }

SpanScope::~SpanScope() { t_current_span = previous_; }

bool enabled(spdlog::level::level_enum level, std::string_view target) {
  return logger_for(target)->should_log(level);
}

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
         std::span<const Field> fields) {
  const auto& logger = logger_for(target);
  if (!logger->should_log(level)) return;
  const Span* span = current_span();
  const std::string_view span_text = span != nullptr ? std::string_view(span->text()) : std::string_view();
  // Our loggers write to the shared sink alone, which formats the line into its queue itself.
  const auto& sinks = logger->sinks();
  // Where the sink lies, from the thread's own memory: the shared pointer's cache line was one of
  // this function's costliest reads.
  thread_local SharedSink* const sink = shared_sink().get();
  if (sinks.size() == 1 && sinks.front().get() == sink &&
      sink->write_line(level, span_text, logger->name(), message, fields))
    return;
  // Another layout or a capture: the text is built in the thread's own buffer and handed to the
  // sinks as it stands.
  thread_local std::string text;
  thread_local std::string name;
  text.clear();
  append_event_text(text, message, fields);
  std::string_view written_name = logger->name();
  if (!span_text.empty()) {
    // The span goes where the target is written, so that both the console and captures show it.
    name.assign(span->text());
    name += ": ";
    name += target;
    written_name = name;
  }
  spdlog::details::log_msg msg(written_name, level, text);
  for (const auto& sink : logger->sinks())
    if (sink->should_log(level)) sink->log(msg);
}

Capture::Capture() : sink_(std::make_shared<CaptureSink>()) { shared_sink()->add(sink_); }

Capture::~Capture() { shared_sink()->remove(sink_); }

std::vector<std::string> Capture::lines() const { return sink_->lines(); }

std::vector<std::string> Capture::matching(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  return out;
}

void Capture::clear() { sink_->clear(); }

}  // namespace vostrel_common::log
