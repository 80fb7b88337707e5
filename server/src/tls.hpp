#pragma once
// The TLS bootstrap: resolves the certificate and key paths and, with tls.auto_generate on, keeps a
// short-lived self-signed ECDSA P-256 development certificate there (generated when missing,
// unreadable, mismatched with its key, older than 13 days or with less than a day left).
// Several processes sharing the paths serialise on a lock file beside the certificate, so they end
// with one matching pair.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_server::tls {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr int kValidityDays = 13;
inline constexpr long kMaxAgeSeconds = 1'123'200;
inline constexpr long kMinRemainingSeconds = 86'400;
inline constexpr long kBackdateSeconds = 300;

struct Paths {
  std::string cert;
  std::string key;
};

// The paths to use: configured ones, else tls/dev/fullchain.pem and tls/dev/privkey.pem (auto_generate
// on); with auto_generate off both must be configured.
vostrel_common::Result<Paths> resolve_paths(const vostrel_config::TLS& tls);

// Yes when either file is missing, the certificate's not-before lies more than 13 days back, or it
// has less than a day left. Errors: "read {}", "no certificate in {}", "parse certificate PEM",
// "parse X.509: {}".
vostrel_common::Result<bool> should_generate_or_rotate(const std::string& cert_path,
                                                       const std::string& key_path);

// True when the key file holds a private key that belongs to the certificate file's first certificate.
bool key_matches_certificate(const std::string& cert_path, const std::string& key_path);

// Generates a fresh P-256 key and a self-signed certificate (CN "vostrel-dev", the given SANs or
// localhost, 127.0.0.1, ::1) and writes both atomically; the key file is created with mode 0600.
vostrel_common::Result<void> generate_cert_pair(const std::string& cert_path, const std::string& key_path,
                                                const std::optional<std::vector<std::string>>& sans);

// Replaces `target` in one step: a uniquely named temporary file beside it, created with `mode`,
// written, flushed to disk, then renamed. Errors: "write {tmp}", "rename {tmp} -> {target}".
vostrel_common::Result<void> write_atomic(const std::string& target, std::string_view bytes,
                                          unsigned mode = 0666);

// SHA-256 of the DER of the first certificate in the file. Errors under "load {path}".
vostrel_common::Result<Digest> leaf_cert_hash(const std::string& cert_path);

// "aa:bb:..." (95 characters).
std::string digest_hex(const Digest& digest);

// Resolves the paths into cfg.tls (set_resolved_paths) and with auto_generate on maintains the pair
// and returns the digest of the certificate as then on disk (logged under vostrel_server::tls).
vostrel_common::Result<std::optional<Digest>> ensure_tls(vostrel_config::VostrelConfig& cfg);

}  // namespace vostrel_server::tls
