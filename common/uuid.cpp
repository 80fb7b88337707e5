/*
 * Makes, writes and reads UUIDs. New ids take their random bits from the system; version 7 ids
 * also combine the wall clock with a counter kept in one process-wide state under a mutex, so that
 * each sorts after the one made before it. Parsing picks the form by the length of the text,
 * strips any wrapper, and leaves the digits to one shared reader, as the writing forms share one
 * hex writer.
 */
#include "common/uuid.hpp"

#include "common/text.hpp"
#include "common/time_text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace vostrel_common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits; 36 is
// the length with hyphens.
std::string hex(const Uuid& id, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 0x0F]);
  }
  return out;
}

// 32 hex digits, with hyphens after digit 8, 12, 16 and 20 when `hyphens`.
std::expected<Uuid, UuidParseError> read_hex(std::string_view text, bool hyphens) {
  // The length is not checked here: the caller must pass exactly 32 characters, or 36 with
  // hyphens, or the indexes below could run past the end.
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::unexpected(UuidParseError::InvalidGroups);
      ++pos;
    }
    const int hi = hex_digit_value(text[pos]);
    const int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(UuidParseError::InvalidCharacter);
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

// The last version 7 id handed out. Time, high counter and low counter act as one long number that
// only grows; read and change them only with the mutex held.
struct V7State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint16_t counter_high = 0;  // 12 bits (rand_a)
  std::uint64_t counter_low = 0;   // 62 bits (rand_b)
};

V7State& v7_state() {
  static V7State state;
  return state;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than was asked for, so the loop goes on from `done`; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no id can be made safely.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string Uuid::to_hyphenated() const { return hex(*this, true); }
std::string Uuid::to_simple() const { return hex(*this, false); }
// Built by appending: "literal" + std::string trips a false -Wrestrict in GCC 12 at -O3.
std::string Uuid::to_braced() const {
  std::string out = "{";
  out += hex(*this, true);
  out += '}';
  return out;
}
std::string Uuid::to_urn() const {
  std::string out = "urn:uuid:";
  out += hex(*this, true);
  return out;
}

std::string_view message(UuidParseError error) {
  switch (error) {
    case UuidParseError::InvalidLength:
      return "invalid UUID length";
    case UuidParseError::InvalidCharacter:
      return "invalid character in UUID";
    case UuidParseError::InvalidGroups:
      return "invalid UUID group layout";
  }
  return "invalid UUID";
}

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Each form has its own length: 32 plain, 36 hyphenated, 38 in braces and 45 with the
  // nine-character prefix. The prefix must be in lower case; another text of 45 characters is
  // reported as InvalidLength.
  if (text.size() == 32) return read_hex(text, false);
  if (text.size() == 36) return read_hex(text, true);
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::unexpected(UuidParseError::InvalidGroups);
    return read_hex(text.substr(1, 36), true);
  }
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    return read_hex(text.substr(kUrn.size()), true);
  }
  return std::unexpected(UuidParseError::InvalidLength);
}

Uuid uuid_v4() {
  Uuid id;
  random_bytes(id.bytes);
  // The upper half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
  // variant, binary 10. The other 122 bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid uuid_v7() {
  // Two bytes seed the high counter and eight the low one. They are drawn before the lock is
  // taken, so no thread holds the mutex during the system call.
  std::array<std::uint8_t, 10> random{};
  random_bytes(random);
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     wall_clock_now().time_since_epoch())
                                                     .count());

  std::uint64_t ms = 0;
  std::uint16_t high = 0;
  std::uint64_t low = 0;
  {
    V7State& state = v7_state();
    std::lock_guard lock(state.mutex);
    // When the clock stands still or has gone back, the stored millisecond is kept and the counter
    // moves on instead, so the order of ids does not depend on a steady clock.
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      // Start the counter in the lower half of its range so that many ids fit in one millisecond.
      state.counter_high = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x07FF);
      std::uint64_t r = 0;
      for (std::size_t i = 2; i < 10; ++i) r = (r << 8) | random[i];
      state.counter_low = r & 0x3FFF'FFFF'FFFF'FFFFULL;
    } else if (state.counter_low < 0x3FFF'FFFF'FFFF'FFFFULL) {
      ++state.counter_low;
    } else {
      // The low 62 bits are full, so they start again at 0 and carry one into the high part.
      state.counter_low = 0;
      if (state.counter_high < 0x0FFF) {
        ++state.counter_high;
      } else {
        // Counter exhausted: borrow the next millisecond.
        ++state.last_ms;
        state.counter_high = 0;
      }
    }
    // Copied while the lock is held; the id is then built from these values without it.
    ms = state.last_ms;
    high = state.counter_high;
    low = state.counter_low;
  }

  Uuid id;
  // The low 48 bits of the time go first, highest byte first (shifts 40, 32 down to 0), so
  // comparing ids byte by byte compares their times.
  for (std::size_t i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high counter's top four bits share this byte with the version, 7. They fit because the
  // counter never exceeds 0x0FFF.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(high & 0xFF);
  // The low counter's top six bits follow the two variant bits, and its other 56 bits fill bytes 9
  // to 15, again highest first.
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((low >> 56) & 0x3F));
  for (std::size_t i = 9; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(low >> (8 * (15 - i)));
  return id;
}

}  // namespace vostrel_common
