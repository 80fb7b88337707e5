/*
 * Turns user references into "@"-joined text and back, and checks their field rules. Parsing and
 * validation are separate steps: from_at_str looks only at where the "@" stands, so a reference it
 * accepts can still fail validate() on length.
 */
#include "models/identity.hpp"

namespace vostrel_models::identity {

std::string UserRef::to_at_string() const { return username + "@" + home_server; }

std::expected<UserRef, UserRefParseError> UserRef::from_at_str(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::unexpected(UserRefParseError::MissingAt);
  if (at == 0) return std::unexpected(UserRefParseError::EmptyUsername);
  // Order decides the error: "@" alone is EmptyUsername, "a@" is EmptyHomeServer, and "a@@" passes
  // here and becomes ExtraAt.
  if (at + 1 == text.size()) return std::unexpected(UserRefParseError::EmptyHomeServer);
  const std::string_view rest = text.substr(at + 1);
  if (rest.find('@') != std::string_view::npos) return std::unexpected(UserRefParseError::ExtraAt);
  return UserRef{std::string(text.substr(0, at)), std::string(rest)};
}

validation::ValidationErrors UserRef::validate() const {
  // Both lengths count bytes, not characters.
  constexpr std::size_t kMax = 256;
  validation::ValidationErrors errors;
  // No check returns early, so one call can report several failing rules.
  if (username.empty() || username.size() > kMax) {
    errors.add("username", "length", "username length invalid");
  }
  if (home_server.empty() || home_server.size() > kMax) {
    errors.add("home_server", "length", "home_server length invalid");
  }
  if (username.find('@') != std::string::npos || home_server.find('@') != std::string::npos) {
    errors.add("username", "user_ref_at", "username and home_server must not contain '@'");
  }
  return errors;
}

}  // namespace vostrel_models::identity
