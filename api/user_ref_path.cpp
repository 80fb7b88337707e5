#include "api/user_ref_path.hpp"

#include <string>

#include "common/utf8.hpp"

namespace vostrel_api::user_ref_path {

namespace rest = vostrel_net::rest;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient on purpose: a "%" without two hex digits is kept as text, "+" is not a space.
std::string percent_decode_lenient(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

rest::Outcome<vostrel_models::identity::UserRef> user_ref_from_path_param(std::string_view raw) {
  const std::string decoded = percent_decode_lenient(raw);
  if (!vostrel_common::utf8::is_valid(decoded)) {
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
