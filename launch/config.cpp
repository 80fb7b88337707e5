#include "launch/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vostrel_server::config {

using vostrel_common::ErrorChain;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// Unicode white space beyond ASCII, as UTF-8.
constexpr std::string_view kWideWhite[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_white(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

// Length of the Unicode white space at the front (or back) of `s`, or 0.
size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_white(s.front())) return 1;
  for (auto w : kWideWhite) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t white_suffix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_white(s.back())) return 1;
  for (auto w : kWideWhite) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_suffix(s)) s.remove_suffix(n);
  return s;
}

Result<void> check_port(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::string reason;
  if (digits.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    unsigned long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        reason = "invalid digit found in string";
        break;
      }
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        reason = "number too large to fit in target type";
        break;
      }
    }
    if (reason.empty()) {
      if (value == 0) return fail("port must not be 0");
      return {};
    }
  }
  return std::unexpected(ErrorChain(reason).context("invalid port"));
}

}  // namespace

std::string openssl_error(std::string_view when_none) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(when_none);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string> parse_host_port(std::string_view input) {
  std::string_view s = trim_unicode(input);
  if (s.empty()) return fail("host:port must not be empty");
  std::string q = vostrel_config::quoted(s);
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("invalid IPv6 in {}: missing ']'", q));
    if (close + 1 >= s.size() || s[close + 1] != ':') {
      return fail(fmt::format("invalid IPv6 in {}: expected ]:port after address", q));
    }
    if (auto r = check_port(s.substr(close + 2)); !r) return std::unexpected(r.error());
    return std::string(s);
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("{}: expected host:port (missing port)", q));
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.empty() || port.empty()) return fail(fmt::format("{}: invalid host:port", q));
  if (auto r = check_port(port); !r) return std::unexpected(r.error());
  if (host.find(':') != std::string_view::npos)
    return fail(fmt::format("{}: use bracketed IPv6, e.g. [::1]:443", q));
  return std::string(s);
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return fail(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    int e = errno;
    return fail(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return buf.str();
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The next PEM block of `bio`, or nothing at the end of its text.
Result<std::optional<PemBlock>> next_pem_block(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemBlock>{};
    }
    return fail(fmt::format("malformed PEM block: {}", openssl_error()));
  }
  PemBlock block{name, std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

Result<std::vector<PemBlock>> pem_blocks(std::string_view text) {
  std::vector<PemBlock> out;
  auto bio = memory_bio(text);
  if (!bio) return fail("out of memory");
  ERR_clear_error();
  while (true) {
    auto block = next_pem_block(bio.get());
    if (!block) return std::unexpected(block.error());
    if (!*block) return out;
    out.push_back(std::move(**block));
  }
}

Result<std::vector<std::vector<std::uint8_t>>> read_certs(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto blocks = pem_blocks(*text);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<std::vector<std::uint8_t>> certs;
  for (auto& b : *blocks) {
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b.der));
  }
  if (certs.empty()) return fail(fmt::format("no certs found in {}", path));
  return certs;
}

Result<PrivateKeyDer> read_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // Blocks after the first key are never looked at, so a malformed one there does not matter.
  auto bio = memory_bio(*text);
  ERR_clear_error();
  while (true) {
    auto block = next_pem_block(bio.get());
    if (!block) return std::unexpected(block.error());
    if (!*block) return fail("no private key found");
    const std::string& label = (*block)->label;
    std::vector<std::uint8_t>& der = (*block)->der;
    if (label == "RSA PRIVATE KEY") return PrivateKeyDer{PrivateKeyDer::Kind::Pkcs1, std::move(der)};
    if (label == "PRIVATE KEY") return PrivateKeyDer{PrivateKeyDer::Kind::Pkcs8, std::move(der)};
    if (label == "EC PRIVATE KEY") return PrivateKeyDer{PrivateKeyDer::Kind::Sec1, std::move(der)};
  }
}

namespace {

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static constexpr unsigned char kServerProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list decides the preference: h2 whenever the client offers it.
  if (SSL_select_next_proto(&selected, outlen, kServerProtocols, sizeof kServerProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<SslContext> build_tls_server_config(const vostrel_config::VostrelConfig& cfg) {
  auto certs = read_certs(std::string(cfg.tls.cert_path()));
  if (!certs) return std::unexpected(certs.error());
  auto key = read_key(std::string(cfg.tls.key_path()));
  if (!key) return std::unexpected(key.error());

  SslContext ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return fail(openssl_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  for (size_t i = 0; i < certs->size(); ++i) {
    const unsigned char* p = (*certs)[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*certs)[i].size()));
    if (x == nullptr) return fail(openssl_error());
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x) : SSL_CTX_add0_chain_cert(ctx.get(), x);
    if (i == 0) X509_free(x);  // use_certificate takes its own reference; add0 takes ours
    if (ok != 1) {
      if (i != 0) X509_free(x);
      return fail(openssl_error());
    }
  }
  const unsigned char* kp = key->der.data();
  EVP_PKEY* pkey = nullptr;
  switch (key->kind) {
    case PrivateKeyDer::Kind::Pkcs8:
      pkey = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key->der.size()));
      break;
    case PrivateKeyDer::Kind::Pkcs1:
      pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &kp, static_cast<long>(key->der.size()));
      break;
    case PrivateKeyDer::Kind::Sec1:
      pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &kp, static_cast<long>(key->der.size()));
      break;
  }
  if (pkey == nullptr) return fail(openssl_error());
  int ok = SSL_CTX_use_PrivateKey(ctx.get(), pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) return fail(openssl_error());
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return ctx;
}

}  // namespace vostrel_server::config

#include <atomic>

#include <openssl/provider.h>

namespace vostrel_server::config {

vostrel_common::Result<void> install_crypto_provider() {
  static std::atomic<OSSL_PROVIDER*> installed{nullptr};
  if (OSSL_PROVIDER* current = installed.load()) {
    return fail(
        fmt::format("installing the process-wide TLS crypto provider failed: already installed: "
                    "CryptoProvider {{ name: {} }}",
                    vostrel_config::quoted(OSSL_PROVIDER_get0_name(current))));
  }
  if (OPENSSL_init_ssl(0, nullptr) != 1)
    return fail("installing the process-wide TLS crypto provider failed");
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "default");
  if (provider == nullptr) return fail("installing the process-wide TLS crypto provider failed");
  OSSL_PROVIDER* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, provider)) {
    OSSL_PROVIDER_unload(provider);
    return fail("installing the process-wide TLS crypto provider failed: already installed");
  }
  return {};
}

}  // namespace vostrel_server::config
