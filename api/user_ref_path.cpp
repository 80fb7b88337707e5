/*
 * Turns a raw path segment into a checked user reference through a chain in which the first
 * failing step returns, so the split at "@" works on valid UTF-8 only.
 */
#include "api/user_ref_path.hpp"

#include <string>

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace vostrel_api::user_ref_path {

namespace rest = vostrel_net::rest;

rest::Outcome<vostrel_models::identity::UserRef> user_ref_from_path_param(std::string_view raw) {
  const std::string decoded = vostrel_common::percent_decode_lenient(raw);
  // Tested after decoding, since "%FF" becomes a bad byte only then. "%00" needs its own test: a
  // NUL is valid UTF-8.
  if (!vostrel_common::utf8::is_valid(decoded) || decoded.find('\0') != std::string::npos) {
    return std::unexpected(rest::api_error(400, rest::codes::user_ref_invalid, rest::messages::user_ref_encoding));
  }
  auto user = vostrel_models::identity::UserRef::from_at_str(vostrel_common::utf8::trim(decoded));
  if (!user) {
    return std::unexpected(rest::api_error(400, rest::codes::user_ref_invalid, rest::messages::user_ref_format));
  }
  if (auto errors = user->validate(); !errors.empty()) {
    return std::unexpected(rest::validation_error(errors.report()));
  }
  return *std::move(user);
}

}  // namespace vostrel_api::user_ref_path
