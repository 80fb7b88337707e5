/*
 * Implements the configuration record's accessors and its signing-key check. The TLS accessors
 * share two optional strings: the configured_* pair reads them leniently, while cert_path() and
 * key_path() abort if the string is absent. Text results are views into the record, so they must
 * not outlive it or a later change to the string. validate_signing_keys() reports a broken rule as
 * a value, which display() and debug() turn into text.
 */
#include "config/vostrel_config.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vostrel_config {

namespace {

// Takes a reference because the returned view points into the caller's string; a temporary
// argument would leave it dangling.
std::optional<std::string_view> non_empty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string_view(*v);
}

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

// Overwrites the configured values, so configured_cert_path() and configured_key_path() report the
// resolved paths afterwards.
void TLS::set_resolved_paths(std::string cert, std::string key) {
  cert_path_setting = std::move(cert);
  key_path_setting = std::move(key);
}

std::optional<std::string_view> TLS::configured_cert_path() const { return non_empty(cert_path_setting); }
std::optional<std::string_view> TLS::configured_key_path() const { return non_empty(key_path_setting); }

std::string_view TLS::cert_path() const {
  if (!cert_path_setting) stop("TLS cert_path not resolved; call ensure_tls before use");
  return *cert_path_setting;
}

std::string_view TLS::key_path() const {
  if (!key_path_setting) stop("TLS key_path not resolved; call ensure_tls before use");
  return *key_path_setting;
}

std::optional<std::string_view> WebTransport::public_authority() const {
  return non_empty(public_authority_setting);
}

std::string AuthConfigError::display() const {
  switch (kind) {
    case Kind::EmptySigningKeys:
      return "jwt_signing_keys must not be empty";
    case Kind::EmptyActiveSigningKeyId:
      return "active_signing_key_id must not be empty";
    case Kind::ActiveKeyNotFound:
      return fmt::format("active_signing_key_id {} is not present in jwt_signing_keys", quoted(key_id));
    case Kind::EmptyKeyMaterial:
      return fmt::format("jwt_signing_keys[{}] must not be empty", quoted(key_id));
  }
  // Reached only if kind holds no listed enumerator; without a default label, compilers can warn
  // when a new kind is left unhandled.
  return {};
}

std::string AuthConfigError::debug() const {
  switch (kind) {
    case Kind::EmptySigningKeys:
      return "EmptySigningKeys";
    case Kind::EmptyActiveSigningKeyId:
      return "EmptyActiveSigningKeyId";
    case Kind::ActiveKeyNotFound:
      return fmt::format("ActiveKeyNotFound({})", quoted(key_id));
    case Kind::EmptyKeyMaterial:
      return fmt::format("EmptyKeyMaterial({})", quoted(key_id));
  }
  return {};
}

std::optional<AuthConfigError> Auth::validate_signing_keys() const {
  using K = AuthConfigError::Kind;
  if (jwt_signing_keys.empty()) return AuthConfigError{K::EmptySigningKeys, {}};
  if (active_signing_key_id.empty()) return AuthConfigError{K::EmptyActiveSigningKeyId, {}};
  if (!jwt_signing_keys.contains(active_signing_key_id)) {
    return AuthConfigError{K::ActiveKeyNotFound, active_signing_key_id};
  }
  // Checks inactive keys too. The map iterates in id order, so with "a" and "b" both empty, "a" is
  // reported.
  for (const auto& [id, pem] : jwt_signing_keys) {
    if (pem.empty()) return AuthConfigError{K::EmptyKeyMaterial, id};
  }
  return std::nullopt;
}

}  // namespace vostrel_config
