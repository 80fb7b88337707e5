#pragma once
// Temporary folders and shell commands for the server's tests.

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/ssl.h>

#include "launch/config.hpp"

namespace vostrel_server::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-server-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Runs `cmd` in /bin/sh; returns its standard output and sets `status` to its exit status.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A self-signed certificate and key made by the openssl tool.
inline void openssl_cert(const std::string& cert, const std::string& key, const std::string& key_opts,
                         int days, const std::string& cn = "test") {
  sh("openssl req -x509 -newkey " + key_opts + " -nodes -keyout '" + key + "' -out '" + cert + "' -days " +
     std::to_string(days) + " -subj /CN=" + cn + " 2>/dev/null");
}

// The edge's TLS server context for a fresh self-signed certificate `<name>.pem` in `dir`.
inline config::SslContext server_for(const TempDir& dir, const std::string& name, const std::string& key_opts) {
  openssl_cert(dir / (name + ".pem"), dir / (name + ".key"), key_opts, 5, "somewhere.else");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / (name + ".pem"), dir / (name + ".key"));
  return *config::build_tls_server_config(cfg);
}

// One TLS handshake between the two contexts over an in-memory pair. Returns whether both ends
// completed; `alpn` receives the protocol the client ended up with.
inline bool handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, std::string* alpn = nullptr,
                      const char* server_name = "localhost") {
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_tlsext_host_name(client, server_name);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  bool ok = SSL_is_init_finished(client) && SSL_is_init_finished(server);
  if (alpn != nullptr) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client, &proto, &len);
    alpn->assign(reinterpret_cast<const char*>(proto), len);
  }
  SSL_free(client);
  SSL_free(server);
  return ok;
}

}  // namespace vostrel_server::testing
