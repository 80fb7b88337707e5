#pragma once
// The server's one configuration record. Built once by load_config (config/loader.hpp), completed
// once by the TLS bootstrap (TLS::set_resolved_paths), then only read: copies share nothing and may be
// read from any thread without locking.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace vostrel_config {

// Text as a quoted string literal: double quotes around it, backslash before '"' and '\', control
// characters escaped ("\n", "\t", "\r", "\0", others as "\u{1b}").
using vostrel_common::quoted;

// Section `tls`.
struct TLS {
  bool auto_generate = true;
  // The configured paths as read; an empty text counts as absent for the accessors below.
  std::optional<std::string> cert_path_setting;
  std::optional<std::string> key_path_setting;
  std::optional<std::vector<std::string>> subject_alt_names;

  // Called once by the TLS bootstrap; from then on cert_path()/key_path() answer.
  void set_resolved_paths(std::string cert, std::string key);
  // The configured values; absent when missing or empty.
  std::optional<std::string_view> configured_cert_path() const;
  std::optional<std::string_view> configured_key_path() const;
  // The resolved paths. Precondition: present (the TLS bootstrap has run, or a non-empty value was
  // configured); otherwise the process stops with "TLS cert_path not resolved; call ensure_tls before
  // use" (or the key_path form) on standard error.
  std::string_view cert_path() const;
  std::string_view key_path() const;
  friend bool operator==(const TLS&, const TLS&) = default;
};

// Sections `subscribe`, `voice`, `video`: an absent instance_id means "use the host name"; a present
// one is used unchanged, even when empty.
struct Subscribe {
  std::optional<std::string> instance_id;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
// The clocks of a media service's connections (keys `ping_interval_ms`, `pong_window_ms`,
// `liveness_timeout_ms`, `hangup_delay_ms` of the `voice` and `video` sections); an absent one
// keeps the service's default. Tests shorten them.
struct MediaClocks {
  std::optional<std::chrono::milliseconds> ping_interval;
  std::optional<std::chrono::milliseconds> pong_window;
  std::optional<std::chrono::milliseconds> liveness_timeout;
  std::optional<std::chrono::milliseconds> hangup_delay;
  friend bool operator==(const MediaClocks&, const MediaClocks&) = default;
};
struct Voice {
  std::optional<std::string> instance_id;
  MediaClocks clocks;
  friend bool operator==(const Voice&, const Voice&) = default;
};
struct Video {
  std::optional<std::string> instance_id;
  MediaClocks clocks;
  friend bool operator==(const Video&, const Video&) = default;
};

struct WebTransport {
  std::optional<std::string> public_authority_setting;
  // What a session may do before its client authenticates, and how many sessions one address may
  // hold at the edge; absent: the defaults below.
  std::optional<std::chrono::milliseconds> authentication_timeout_setting;
  std::optional<std::uint64_t> max_unauthenticated_bytes_setting;
  std::optional<std::uint64_t> max_sessions_per_source_setting;
  // Present and non-empty, else absent. Nothing is trimmed.
  std::optional<std::string_view> public_authority() const;
  std::chrono::milliseconds authentication_timeout() const {
    return authentication_timeout_setting.value_or(std::chrono::seconds(5));
  }
  std::uint64_t max_unauthenticated_bytes() const { return max_unauthenticated_bytes_setting.value_or(8192); }
  // 0: no cap.
  std::uint64_t max_sessions_per_source() const { return max_sessions_per_source_setting.value_or(256); }
  friend bool operator==(const WebTransport&, const WebTransport&) = default;
};

// Section `standalone`: the loopback port of the API service inside the standalone process, which
// only its own edge reaches. 0 (the default) lets the process take a free one, so that several
// standalone processes run side by side on one host.
struct Standalone {
  std::uint16_t api_port = 0;
  friend bool operator==(const Standalone&, const Standalone&) = default;
};

struct Database {
  std::string url;
  friend bool operator==(const Database&, const Database&) = default;
};

struct Rabbitmq {
  std::string url;
  friend bool operator==(const Rabbitmq&, const Rabbitmq&) = default;
};

// Result of a failed signing-key check, one kind per rule in checking order.
struct AuthConfigError {
  enum class Kind { EmptySigningKeys, EmptyActiveSigningKeyId, ActiveKeyNotFound, EmptyKeyMaterial };
  Kind kind;
  std::string key_id;  // ActiveKeyNotFound, EmptyKeyMaterial only

  // "jwt_signing_keys must not be empty", "active_signing_key_id {} is not present in jwt_signing_keys", ...
  std::string display() const;
  // Variant name, then the quoted key id in parentheses for the two carrying kinds.
  std::string debug() const;
  friend bool operator==(const AuthConfigError&, const AuthConfigError&) = default;
};

// The initial password of the seeded accounts when `auth.bootstrap_password` is not configured.
inline constexpr std::string_view kDefaultBootstrapPassword = "vostrel";

struct Auth {
  std::string server_domain;
  std::string active_signing_key_id;
  std::map<std::string, std::string> jwt_signing_keys;  // key id -> PEM of the P-256 private key
  // Secret: never log it.
  std::string bootstrap_password{kDefaultBootstrapPassword};

  // The first broken rule (empty map, empty active id, active id not in the map, empty key material),
  // or nothing. Pure.
  std::optional<AuthConfigError> validate_signing_keys() const;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct ObjectStorageConfig {
  std::optional<std::string> url;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;  // secret: never log it
  bool force_path_style = true;
  // Deadlines of each store call: the TCP (and TLS) connection, the first byte of the answer
  // once the request is sent, and the whole call, which also allows this much per MiB sent or
  // received. Unset: the defaults of the store client.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> first_byte_timeout;
  std::optional<std::chrono::milliseconds> transfer_timeout_per_mib;
  friend bool operator==(const ObjectStorageConfig&, const ObjectStorageConfig&) = default;
};

struct VostrelConfig {
  TLS tls;
  Subscribe subscribe;
  Voice voice;
  Video video;
  WebTransport webtransport;
  Standalone standalone;
  Database database;
  Rabbitmq rabbitmq;
  Auth auth;
  ObjectStorageConfig object_storage;
  friend bool operator==(const VostrelConfig&, const VostrelConfig&) = default;
};

}  // namespace vostrel_config
