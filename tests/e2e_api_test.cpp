// `vostrel-server api` on the local services: start-up log, the authentication answers over
// HTTPS, and the start-up failure when the broker cannot be reached.
#include <curl/curl.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/dpop.hpp"
#include "auth/jose.hpp"
#include "auth/jwt_service.hpp"
#include "config/vostrel_config.hpp"

namespace fs = std::filesystem;
using namespace vostrel_auth;

namespace {

constexpr const char* kDomain = "e2e.example";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A database of its own for this run, on the server of VOSTREL_TEST_DATABASE_URL.
std::string fresh_database(const std::string& name) {
  const std::string base = env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres");
  PGconn* conn = PQconnectdb(base.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQclear(PQexec(conn, ("CREATE DATABASE " + name).c_str()));
  PQfinish(conn);
  return base.substr(0, base.rfind('/') + 1) + name;
}

struct Response {
  long status = 0;
  std::string body;
};

Response get(const std::string& url, std::vector<std::string> headers) {
  Response out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the server's own self-signed pair
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

class ApiProcess {
 public:
  ApiProcess(const std::string& tag, const std::string& rabbitmq_url) {
    std::mt19937_64 rng(std::random_device{}());
    const std::string run = tag + std::to_string(rng() % 1'000'000'000);
    dir_ = fs::temp_directory_path() / ("vostrel_e2e_api_" + run);
    fs::create_directories(dir_);
    port_ = free_port();
    key_ = jose::Key::generate_p256();
    auth_.server_domain = kDomain;
    auth_.active_signing_key_id = "primary";
    auth_.jwt_signing_keys["primary"] = key_.private_pkcs8_pem();

    std::ofstream cfg(dir_ / "vostrel.toml");
    cfg << "[tls]\nauto_generate = true\ncert_path = \"" << (dir_ / "cert.pem").string() << "\"\nkey_path = \""
        << (dir_ / "key.pem").string() << "\"\n"
        << "[database]\nurl = \"" << fresh_database("vostrel_e2e_api_" + run) << "\"\n"
        << "[rabbitmq]\nurl = \"" << rabbitmq_url << "\"\n"
        << "[auth]\nserver_domain = \"" << kDomain << "\"\nactive_signing_key_id = \"primary\"\n"
        << "[auth.jwt_signing_keys]\nprimary = '''\n" << key_.private_pkcs8_pem() << "'''\n"
        << "[object_storage]\nurl = \"" << env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869")
        << "\"\nregion = \"us-east-1\"\nbucket = \"" << env_or("VOSTREL_TEST_S3_BUCKET", "vostrel")
        << "\"\naccess_key_id = \"S3RVER\"\nsecret_access_key = \"S3RVER\"\nforce_path_style = true\n";
    cfg.close();

    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      int out = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string bind = "127.0.0.1:" + std::to_string(port_);
      ::execl(VOSTREL_SERVER_BINARY, VOSTREL_SERVER_BINARY, "api", "-c", "vostrel.toml", "--bind", bind.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ApiProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Waits for `text` in the output or for the process to end; false when it ended first.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (log().find(text) != std::string::npos) return true;
      if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      if (exited_) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits up to a minute for the process to end.
  bool wait_exit() {
    for (int i = 0; i < 600 && !exited_; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      if (!exited_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return exited_;
  }
  std::string log() const { return read_file(dir_ / "out.log"); }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const vostrel_config::Auth& auth() const { return auth_; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  jose::Key key_ = jose::Key::generate_p256();
  vostrel_config::Auth auth_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

std::string proof(const jose::Key& client, std::string_view htu, const std::string& token, const std::string& jti) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string header = "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}";
  std::string payload = "{\"jti\":\"" + jti + "\",\"htm\":\"GET\",\"htu\":\"" + std::string(htu) +
                        "\",\"iat\":" + std::to_string(now) + ",\"ath\":\"" + dpop::access_token_hash(token) + "\"}";
  return *jose::sign_es256(header, payload, client);
}

std::string message_of(const Response& r) {
  const auto at = r.body.find("\"message\":\"");
  if (at == std::string::npos) return r.body;
  const auto start = at + 11;
  return r.body.substr(start, r.body.find('"', start) - start);
}

TEST(ApiService, StartsAndAuthenticates) {
  ApiProcess api("ok", env_or("VOSTREL_TEST_RABBITMQ_URL", "amqp://guest:guest@127.0.0.1:55672/%2f"));
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  for (const char* line : {"postgres migrations ready (applied or already up-to-date)", "postgres pool ready",
                           "created default admin user", "listening"}) {
    EXPECT_NE(api.log().find(line), std::string::npos) << line;
  }

  const std::string path = "/api/v1/users/me";
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const std::string admin = jwt_service::encode_bearer_token(api.auth(), now, "admin", kDomain)->first;
  const std::string stranger = jwt_service::encode_bearer_token(api.auth(), now, "nobody", kDomain)->first;
  const auto client = jose::Key::generate_p256();
  const std::string dpop_token =
      dpop::generate_dpop_access_token(api.auth(), now, "admin", kDomain, client.public_jwk(), std::nullopt)->first;
  // Every request names the origin the client saw through the forwarding headers; the proof names
  // it without the default port and without the query.
  const std::vector<std::string> forwarded = {"X-Forwarded-Proto: https", "X-Forwarded-Host: chat.example:443"};
  const std::string htu = "https://chat.example" + path;
  const std::string first_proof = proof(client, htu, dpop_token, "e2e-proof-1");

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    const char* message;  // nullptr: past the authentication layer (no operation at this path yet)
  } cases[] = {
      {"no token", {}, 401, "A valid Bearer or DPoP access token is required."},
      {"bearer token of the configured key", {"Authorization: Bearer " + admin}, 404, nullptr},
      {"bearer token of an unknown user", {"Authorization: Bearer " + stranger}, 401,
       "Invalid or expired access token."},
      {"DPoP token as Bearer", {"Authorization: Bearer " + dpop_token}, 401, "Invalid or expired Bearer token."},
      {"DPoP token without proof", {"Authorization: DPoP " + dpop_token}, 401,
       "A DPoP proof header is required for DPoP access tokens."},
      {"DPoP token with proof", {"Authorization: DPoP " + dpop_token, "DPoP: " + first_proof}, 404, nullptr},
      {"reused proof", {"Authorization: DPoP " + dpop_token, "DPoP: " + first_proof}, 401,
       "Invalid or expired DPoP access token."},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.insert(headers.end(), forwarded.begin(), forwarded.end());
    const auto r = get(api.url(path + "?x=1"), headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.message != nullptr) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    } else {
      EXPECT_EQ(r.body.find("vostrel.auth."), std::string::npos) << c.name << ": " << r.body;
    }
  }
  // Outside /api/ and /streaming/ nothing is asked of the caller.
  EXPECT_EQ(get(api.url("/api/docs/openapi.json"), {}).status, 200);
}

TEST(ApiService, UnreachableBrokerStopsStartUp) {
  const std::string closed = "amqp://guest:guest@127.0.0.1:" + std::to_string(free_port()) + "/%2f";
  ApiProcess api("nobroker", closed);
  EXPECT_TRUE(api.wait_for("events producer for purge")) << api.log();
  EXPECT_TRUE(api.wait_exit()) << api.log();
  EXPECT_NE(api.log().find("postgres migrations ready"), std::string::npos);
  EXPECT_EQ(api.log().find("created default admin user"), std::string::npos);
}

}  // namespace
