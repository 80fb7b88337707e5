#include "auth/refresh_token.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "auth/jose.hpp"

namespace vostrel_auth::refresh_token {

std::string generate_refresh_token() {
  std::array<unsigned char, 32> bytes;
  // OpenSSL's generator is seeded from the operating system and safe across threads.
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) std::abort();
  return jose::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hash_refresh_token(std::string_view token) { return jose::sha256(token); }

}  // namespace vostrel_auth::refresh_token
