#pragma once
// Argon2id password hashing (libargon2) on a small worker pool of its own, so the
// 19 MiB, two-pass computation never runs on an I/O thread. The awaiting coroutine resumes
// on its own executor.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vostrel_db {

struct PasswordHash {
  std::string phc;   // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
  std::string salt;  // the salt field of the PHC string: 16 bytes, unpadded Base64 (22 chars)
};

// Hashes with a fresh 16-byte salt from the operating system. The error is the hasher's text.
boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password(std::string password);

}  // namespace vostrel_db
