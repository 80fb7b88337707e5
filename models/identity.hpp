#pragma once
// User references ("username@home_server") and the public user profile.
//
// JSON reading and writing of these types lives with the REST body framework; this header holds
// the values, their text form, their parse errors and their validation.

#include <fmt/core.h>
#include <boost/json/fwd.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/json_fwd.hpp"
#include "models/validation.hpp"

namespace vostrel_models::identity {

// Why a text is not "username@home_server". The kinds carry no text; callers choose a message.
enum class UserRefParseError {
  MissingAt,        // no "@"
  EmptyUsername,    // the first "@" is the first character
  EmptyHomeServer,  // the first "@" is the last character
  ExtraAt,          // another "@" after the first
};

// A user named across servers. Equality is byte equality of both fields; nothing is folded
// or trimmed.
struct UserRef {
  std::string username;
  std::string home_server;

  // "<username>@<home_server>"; nothing is checked or escaped.
  std::string to_at_string() const;
  std::string to_string() const { return to_at_string(); }

  // Splits at the first "@"; checks nothing but the "@" placement (see UserRefParseError).
  static std::expected<UserRef, UserRefParseError> from_at_str(std::string_view text);

  // Every failing rule: username and home_server 1 to 256 bytes ("length", "<field> length
  // invalid"); "@" in either field files "user_ref_at" under `username`.
  validation::ValidationErrors validate() const;

  // REST body hooks (JSON object with `username` and `homeServer`); defined with the JSON codecs.
  static constexpr std::string_view schema_name = "UserRef";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserRef> parse(const boost::json::value& value);

  friend bool operator==(const UserRef&, const UserRef&) = default;
  friend std::strong_ordering operator<=>(const UserRef&, const UserRef&) = default;
};

enum class UserProfileStatus : std::uint8_t { Offline = 0, Online = 1 };
constexpr json_body::EnumDescription<2> describe_enum(UserProfileStatus) {
  return {"UserProfileStatus",
          {"offline", "online"},
          "Computed online presence for a user (derived from non-expired `live_users` rows)."};
}

// The public profile of a user as the REST API returns it.
struct UserProfile {
  UserRef user;
  std::string description;
  UserProfileStatus status = UserProfileStatus::Offline;
  // A data URL built by the API layer from avatar_url; written as null when absent.
  std::optional<std::string> avatar;
  // The stored avatar reference of the profile store; never part of the JSON form.
  std::optional<std::string> avatar_url;

  static constexpr std::string_view schema_name = "UserProfile";
  static void register_schema(openapi::SchemaRegistry& registry);

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

}  // namespace vostrel_models::identity

template <>
struct std::hash<vostrel_models::identity::UserRef> {
  std::size_t operator()(const vostrel_models::identity::UserRef& ref) const noexcept {
    const std::size_t a = std::hash<std::string>{}(ref.username);
    const std::size_t b = std::hash<std::string>{}(ref.home_server);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Formats as "username@home_server".
template <>
struct fmt::formatter<vostrel_models::identity::UserRef> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vostrel_models::identity::UserRef& ref, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ref.to_at_string(), ctx);
  }
};
