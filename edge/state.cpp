#include "edge/state.hpp"

#include <cstdlib>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vostrel_server::state {

namespace {

// Hands the whole peer chain to our verifier instead of OpenSSL's path building.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const ServerCertVerifier*>(arg);
  std::vector<std::vector<std::uint8_t>> chain;
  auto add = [&](X509* x) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len > 0) chain.emplace_back(der, der + len);
    OPENSSL_free(der);
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* x = sk_X509_value(rest, i);
      if (X509_STORE_CTX_get0_cert(store) != nullptr && X509_cmp(x, X509_STORE_CTX_get0_cert(store)) == 0)
        continue;
      add(x);
    }
  }
  std::string_view name;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) name = sni;
  }
  if (verifier->verify_server_cert(chain, name)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

std::shared_ptr<const HttpClient> build_http_client(std::shared_ptr<const ServerCertVerifier> verifier) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) std::abort();
  // The context holds the verifier for as long as it lives: its callback argument points there.
  config::SslContext ctx(raw, [keep = verifier](ssl_ctx_st* p) { SSL_CTX_free(p); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, verify_chain, const_cast<ServerCertVerifier*>(verifier.get()));
  std::string sigalgs;
  for (std::uint16_t scheme : verifier->supported_verify_schemes()) {
    const char* name = scheme == 0x0403   ? "ECDSA+SHA256"
                       : scheme == 0x0807 ? "ed25519"
                       : scheme == 0x0804 ? "rsa_pss_rsae_sha256"
                                          : nullptr;
    if (name == nullptr) continue;
    if (!sigalgs.empty()) sigalgs += ':';
    sigalgs += name;
  }
  SSL_CTX_set1_sigalgs_list(ctx.get(), sigalgs.c_str());
  vostrel_net::http::ClientSettings pool;
  // Let go well before the API closes an idle connection itself: one taken from the pool while the
  // API closes it fails under the request it carries, and a request that went out is not sent again.
  pool.idle_timeout =
      std::chrono::duration_cast<std::chrono::seconds>(vostrel_net::http::ServerSettings{}.idle_timeout) -
      std::chrono::seconds(15);
  return std::make_shared<const HttpClient>(
      HttpClient{std::move(verifier), vostrel_net::http::Client(std::move(ctx), pool)});
}

WtClientConfig build_wt_client_config() { return WtClientConfig{}; }

vostrel_common::Result<std::shared_ptr<WtClient>> create_wt_client(boost::asio::any_io_executor executor,
                                                                   const WtClientConfig& config) {
  namespace wt = vostrel_net::webtransport;
  wt::ClientConfig client;
  client.bind_address = config.bind.ip;
  client.port = config.bind.port;
  // The library checks certificates by pins only; the router has none to give (validation is
  // off in every configuration we build), so the backends' self-signed certificates are taken.
  client.verification = wt::CertificateVerification::none();
  client.transport.keep_alive = config.keep_alive;
  client.transport.idle_timeout = config.idle_timeout;
  client.transport.handshake_timeout = config.handshake_timeout;
  auto endpoint = wt::ClientEndpoint::create(executor, std::move(client));
  if (!endpoint) {
    return std::unexpected(vostrel_common::ErrorChain(endpoint.error().message())
                               .context("create webtransport client endpoint"));
  }
  return std::make_shared<WtClient>(std::move(*endpoint));
}

}  // namespace vostrel_server::state
