/*
 * Produces salted Argon2id hashes and checks passwords against stored PHC strings, with the heavy
 * work on a pool that both operations share. hash_password and verify_password run on the caller's
 * executor: each counts itself as pending, spawns a worker coroutine on the pool and waits for its
 * answer. The worker coroutine counts itself as running and calls compute or verify_now, which are
 * plain blocking functions. Verification goes through parse_phc first, which callers can also use
 * alone to read a string's id and salt. The counters are process-wide atomics because callers and
 * workers touch them from different threads.
 */
#include "db/password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_db {
namespace {

// These costs apply to new hashes only. Verification takes its costs from the stored string, so
// hashes made under other values still verify after a change here.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kSaltLen = 16;

// With 19456 KiB for each computation, two workers take at most 38 MiB at once; further requests
// queue in the pool.
constexpr std::size_t kHashingThreads = 2;

// Two threads bound the memory that concurrent hashing can take.
boost::asio::thread_pool& hasher_pool() {
  // Built on the first call; the language guarantees that concurrent first calls still create a
  // single pool.
  static boost::asio::thread_pool pool(kHashingThreads);
  return pool;
}

std::atomic<std::size_t> g_pending{0};
std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_max_running{0};

// Counts one computation on a worker.
struct Running {
  Running() {
    const auto now = ++g_running;
    auto seen = g_max_running.load();
    // A failed exchange reloads seen, so the loop ends once this thread has stored its count or
    // another has stored one at least as high. With now 2 and seen 1, it either stores 2 or finds
    // 2 already there.
    while (now > seen && !g_max_running.compare_exchange_weak(seen, now)) {
    }
  }
  ~Running() { --g_running; }
};

// Counts one request from its submission to its result.
struct Pending {
  Pending() { ++g_pending; }
  ~Pending() { --g_pending; }
};

std::expected<PasswordHash, std::string> compute(const std::string& password) {
  std::array<std::uint8_t, kSaltLen> salt{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked. After 10 of the 16, the next call asks for 6 at
  // offset 10, so no part of the salt is left zero.
  while (got < salt.size()) {
    auto n = getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) return std::unexpected(std::string("cannot read random salt"));
    got += static_cast<std::size_t>(n);
  }
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, kSaltLen, kHashLen, Argon2_id), '\0');
  int rc = argon2_hash(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                       salt.size(), nullptr, kHashLen, encoded.data(), encoded.size(), Argon2_id,
                       ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // The buffer was sized for the terminating NUL as well; cutting at the first NUL leaves only the
  // text.
  encoded.resize(encoded.find('\0'));
  // $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>: the salt follows the fourth "$".
  std::size_t pos = 0;
  // The search starts on the "$" at 0 and steps to those at 9, 14 and 30. The next one is at 53,
  // so the salt is the 53 - 30 - 1 = 22 characters from 31.
  for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = encoded.find('$', pos + 1);
  auto end = pos == std::string::npos ? pos : encoded.find('$', pos + 1);
  if (end == std::string::npos) return std::unexpected(std::string("unexpected encoded hash form"));
  return PasswordHash{encoded, encoded.substr(pos + 1, end - pos - 1)};
}

// Takes the password by value so that the coroutine's own frame holds it while the task waits in
// the pool's queue.
boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_on_worker(std::string password) {
  Running running;
  co_return compute(password);
}

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '.' || c == '-';
}
// True for an empty view, so callers that need at least one character test for that themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
// "name=value" pairs joined by ",": names of [a-z0-9-], values of [A-Za-z0-9/+.-].
bool is_param_list(std::string_view s) {
  while (true) {
    const auto comma = s.find(',');
    const auto pair = s.substr(0, comma);
    const auto eq = pair.find('=');
    // Rejects a pair without "=", with no name or with no value. A trailing comma fails here too:
    // "m=1," leaves an empty last pair.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) return false;
    if (!all_of(pair.substr(0, eq), is_id_char) || !all_of(pair.substr(eq + 1), is_b64_char)) return false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

argon2_type variant_of(std::string_view id) {
  if (id == "argon2d") return Argon2_d;
  if (id == "argon2i") return Argon2_i;
  return Argon2_id;
}

bool verify_now(const std::string& phc, const std::string& password) {
  auto parsed = parse_phc(phc);
  // Hashes of other schemes, such as a bcrypt id, are turned away before libargon2 sees them.
  if (!parsed || !parsed->id.starts_with("argon2")) return false;
  return argon2_verify(phc.c_str(), password.data(), password.size(), variant_of(parsed->id)) == ARGON2_OK;
}

boost::asio::awaitable<bool> verify_on_worker(std::string phc, std::string password) {
  Running running;
  co_return verify_now(phc, password);
}

}  // namespace

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> fields;
  // Splits on "$" after the leading one, keeping empty fields: "$a$" gives "a" and "". There is
  // therefore at least one field, and fields[0] below is valid even for "$".
  for (std::size_t pos = 1;;) {
    const auto next = text.find('$', pos);
    fields.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  PhcString out;
  std::size_t i = 0;
  if (fields[i].empty() || fields[i].size() > 32 || !all_of(fields[i], is_id_char)) return std::nullopt;
  out.id = std::string(fields[i++]);
  // The version must be tested before the parameters, because "v=19" contains "=" and would pass
  // as a parameter list. It is checked for digits but not returned.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto version = fields[i++].substr(2);
    if (version.empty() || !all_of(version, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  // Base64 salts here are unpadded, so a "=" marks the field as parameters. In
  // "$argon2id$v=19$c2FsdA" the third field has none and is read as the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    if (!is_param_list(fields[i++])) return std::nullopt;
  }
  if (i < fields.size()) {
    if (!all_of(fields[i], is_b64_char)) return std::nullopt;
    out.salt = std::string(fields[i++]);
  }
  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_b64_char)) return std::nullopt;
    ++i;
  }
  // Each optional field was consumed in its fixed order; a leftover one means a wrong order or too
  // many fields.
  if (i != fields.size()) return std::nullopt;
  return out;
}

// Pending lives in this coroutine's frame, so the request stays counted while it is queued, while
// it runs and until the answer is back here. The work guard serves the same purpose as in
// hash_password.
boost::asio::awaitable<bool> verify_password(std::string phc, std::string password) {
  Pending pending;
  auto work = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(
      hasher_pool(), verify_on_worker(std::move(phc), std::move(password)), boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password(std::string password) {
  Pending pending;
  // The caller's context must not run out of work while the hash is computed elsewhere.
  auto work = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(hasher_pool(), hash_on_worker(std::move(password)),
                                           boost::asio::use_awaitable);
}

// The counters are loaded one after another, so under load the values may come from slightly
// different moments.
HashingStats hashing_stats() {
  return HashingStats{g_pending.load(), g_running.load(), g_max_running.load(), kHashingThreads};
}

boost::asio::thread_pool::executor_type hashing_executor() { return hasher_pool().get_executor(); }

}  // namespace vostrel_db
