#pragma once
// Backend addresses of the router and the server's TLS material: parse_host_port, PEM reading and
// the TLS server configuration of the edge's HTTPS listener. Failures are error values; nothing here
// logs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vostrel_server::config {

// Checks a backend address "host:port" or "[ipv6]:port" and returns it trimmed, otherwise unchanged.
// Errors: "host:port must not be empty", "invalid IPv6 in {}: missing ']'", "invalid IPv6 in {}:
// expected ]:port after address", "{}: expected host:port (missing port)", "{}: invalid host:port",
// "{}: use bracketed IPv6, e.g. [::1]:443", "invalid port" (the number parser's reason as cause),
// "port must not be 0"; {} is the trimmed input as a quoted literal.
vostrel_common::Result<std::string> parse_host_port(std::string_view input);

// The whole file; the error is the operating system's reason ("No such file or directory (os error 2)").
vostrel_common::Result<std::string> read_file(const std::string& path);

// The TLS library's oldest queued error as text (the queue is cleared), or `when_none` when none is queued.
std::string openssl_error(std::string_view when_none = "unknown TLS library error");

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<std::uint8_t> der;
};

// Every PEM block of `text` in order; text between blocks is skipped. A malformed block fails with
// the PEM reader's error.
vostrel_common::Result<std::vector<PemBlock>> pem_blocks(std::string_view text);

// The certificates of the file in file order, as DER. Error "no certs found in {path}" when none.
vostrel_common::Result<std::vector<std::vector<std::uint8_t>>> read_certs(const std::string& path);

struct PrivateKeyDer {
  enum class Kind { Pkcs1, Pkcs8, Sec1 };
  Kind kind;
  std::vector<std::uint8_t> der;
};

// The first PKCS#1, PKCS#8 or SEC1 private key of the file. Error "no private key found" when none.
vostrel_common::Result<PrivateKeyDer> read_key(const std::string& path);

// An OpenSSL SSL_CTX owned by shared reference.
using SslContext = std::shared_ptr<ssl_ctx_st>;

// The edge's HTTPS listener: TLS 1.2 and 1.3, no client authentication, the chain of the resolved
// certificate file (leaf first) with its key, ALPN "h2" preferred over "http/1.1". Needs ensure_tls to
// have resolved the paths (the accessors stop the process otherwise).
vostrel_common::Result<SslContext> build_tls_server_config(const vostrel_config::VostrelConfig& cfg);

}  // namespace vostrel_server::config

namespace vostrel_server::config {

// Installs the process-wide crypto provider that every TLS configuration asking for the process
// default takes. Fails when one is already installed, naming it.
vostrel_common::Result<void> install_crypto_provider();

}  // namespace vostrel_server::config
