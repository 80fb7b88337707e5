#include "db/password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_db {
namespace {

constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kSaltLen = 16;

// Two threads bound the memory that concurrent hashing can take.
boost::asio::thread_pool& hasher_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::expected<PasswordHash, std::string> compute(const std::string& password) {
  std::array<std::uint8_t, kSaltLen> salt{};
  std::size_t got = 0;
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
  encoded.resize(encoded.find('\0'));
  // $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>: the salt follows the fourth "$".
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = encoded.find('$', pos + 1);
  auto end = pos == std::string::npos ? pos : encoded.find('$', pos + 1);
  if (end == std::string::npos) return std::unexpected(std::string("unexpected encoded hash form"));
  return PasswordHash{encoded, encoded.substr(pos + 1, end - pos - 1)};
}

boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_on_worker(std::string password) {
  co_return compute(password);
}

}  // namespace

boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password(std::string password) {
  // The caller's context must not run out of work while the hash is computed elsewhere.
  auto work = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(hasher_pool(), hash_on_worker(std::move(password)),
                                           boost::asio::use_awaitable);
}

}  // namespace vostrel_db
