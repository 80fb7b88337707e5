#pragma once
// Argon2id password hashing (libargon2) on a small worker pool of its own, so the
// 19 MiB, two-pass computation never runs on an I/O thread. The awaiting coroutine resumes
// on its own executor.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vostrel_db {

struct PasswordHash {
  std::string phc;   // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
  std::string salt;  // the salt field of the PHC string: 16 bytes, unpadded Base64 (22 chars)
};

// Hashes with a fresh 16-byte salt from the operating system. The error is the hasher's text.
boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password(std::string password);

// The parts of a PHC string "$<id>[$v=<version>][$<params>][$<salt>[$<hash>]]" that login reads.
struct PhcString {
  std::string id;                   // "argon2id"
  std::optional<std::string> salt;  // the salt field as written
};
// None when `text` is not a PHC string.
std::optional<PhcString> parse_phc(std::string_view text);

// True when `password` matches the Argon2 PHC string `phc`, whose variant, version, cost
// parameters and salt are all read from it; false for a mismatch and for any string or
// parameter set Argon2 cannot use. Runs on the hashing workers.
boost::asio::awaitable<bool> verify_password(std::string phc, std::string password);

struct HashingStats {
  std::size_t pending = 0;      // hash and verify requests submitted and not yet answered
  std::size_t running = 0;      // computations on a worker now
  std::size_t max_running = 0;  // the most ever run at once
  std::size_t threads = 0;      // the workers' number, the bound on running
};
HashingStats hashing_stats();
// The hashing workers' executor (tests occupy the workers through it).
boost::asio::thread_pool::executor_type hashing_executor();

}  // namespace vostrel_db
