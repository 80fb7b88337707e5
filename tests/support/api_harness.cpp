#include "tests/support/api_harness.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/jwt_service.hpp"
#include "common/tests/runtime.hpp"
#include "storage/object_storage.hpp"

namespace vostrel_e2e {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string rabbitmq_url() {
  return env_or("VOSTREL_TEST_RABBITMQ_URL", "amqp://guest:guest@127.0.0.1:55672/%2f");
}

namespace {

// Binds a loopback socket of `type` to `port` (0: any); the socket, or -1.
int bound_socket(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Claims `port` for this process until it ends, among the test processes of every build on this
// machine: a one-byte lock at offset `port` of one shared file. The kernel drops the locks of a
// process that ends, however it ends.
bool claim(std::uint16_t port) {
  static std::mutex mutex;
  static std::set<std::uint16_t> claimed;
  static const int fd = ::open((fs::temp_directory_path() / "vostrel-e2e-ports.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  std::lock_guard lock(mutex);
  // The lock is the process's own: a second claim here would succeed, so remember the first.
  if (fd < 0 || claimed.contains(port)) return false;
  struct flock range{};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = port;
  range.l_len = 1;
  if (::fcntl(fd, F_SETLK, &range) != 0) return false;
  claimed.insert(port);
  return true;
}

}  // namespace

std::uint16_t free_port() {
  // Between this probe and the server's own bind another test process could be given the same
  // port, and with SO_REUSEPORT both servers would bind it and share its connections. So a port is
  // taken only when no other test process claimed it, and only when UDP (WebTransport) is free too.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int tcp = bound_socket(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    int udp = bound_socket(SOCK_DGRAM, port);
    const bool taken = udp >= 0 && claim(port);
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    if (taken) return port;
  }
  ADD_FAILURE() << "no free port found";
  return 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> stored_object(const std::string& key) {
  vostrel_config::ObjectStorageConfig cfg{env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869"),
                                          "us-east-1",
                                          env_or("VOSTREL_TEST_S3_BUCKET", "vostrel"),
                                          "S3RVER",
                                          "S3RVER",
                                          true};
  auto storage = vostrel_storage::ObjectStorage::try_new(cfg);
  EXPECT_TRUE(storage);
  if (!storage) return std::nullopt;
  auto got = vostrel_common::testing::run_task(storage->get_bytes(key));
  if (!got) {
    EXPECT_TRUE(got.error().not_found) << got.error().chain.message();
    return std::nullopt;
  }
  return **got;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vostrel-e2e-XXXXXX").string();
  path = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

namespace {

std::string admin_database_url() {
  return env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres");
}

void admin_exec(const std::string& statement) {
  PGconn* conn = PQconnectdb(admin_database_url().c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQclear(PQexec(conn, statement.c_str()));
  PQfinish(conn);
}

}  // namespace

ApiProcess::ApiProcess(const std::string& tag, const std::string& rabbitmq_url,
                       const std::function<std::string(const std::string&)>& route_database,
                       const std::string& domain,
                       const std::function<std::string(const std::string&)>& route_store)
    : key_(vostrel_auth::jose::Key::generate_p256()) {
  std::mt19937_64 rng(std::random_device{}());
  const std::string run = tag + std::to_string(rng() % 1'000'000'000);
  dir_ = fs::temp_directory_path() / ("vostrel_e2e_api_" + run);
  fs::create_directories(dir_);
  port_ = free_port();
  auth_.server_domain = domain;
  auth_.active_signing_key_id = "primary";
  auth_.jwt_signing_keys["primary"] = key_.private_pkcs8_pem();

  database_ = "vostrel_e2e_api_" + run;
  admin_exec("CREATE DATABASE " + database_);
  // The database name is the URL's path; a query part (a socket directory's host=/path) stays.
  const std::string base = admin_database_url();
  const auto query = base.find('?');
  const auto path = base.find('/', base.find("://") + 3);
  database_url_ = base.substr(0, std::min(path, query)) + "/" + database_ +
                  (query == std::string::npos ? "" : base.substr(query));

  const std::string store_url = env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869");
  std::ofstream cfg(dir_ / "vostrel.toml");
  cfg << "[tls]\nauto_generate = true\ncert_path = \"" << (dir_ / "cert.pem").string() << "\"\nkey_path = \""
      << (dir_ / "key.pem").string() << "\"\n"
      << "[database]\nurl = \"" << (route_database ? route_database(database_url_) : database_url_) << "\"\n"
      << "[rabbitmq]\nurl = \"" << rabbitmq_url << "\"\n"
      << "[auth]\nserver_domain = \"" << domain << "\"\nactive_signing_key_id = \"primary\"\n"
      << "[auth.jwt_signing_keys]\nprimary = '''\n"
      << key_.private_pkcs8_pem() << "'''\n"
      << "[object_storage]\nurl = \"" << (route_store ? route_store(store_url) : store_url)
      << "\"\nregion = \"us-east-1\"\nbucket = \"" << env_or("VOSTREL_TEST_S3_BUCKET", "vostrel")
      << "\"\naccess_key_id = \"S3RVER\"\nsecret_access_key = \"S3RVER\"\nforce_path_style = true\n";
  if (route_store) cfg << "connect_timeout_ms = 1000\nfirst_byte_timeout_ms = 1000\n";
  cfg.close();

  const std::string bind = "127.0.0.1:" + std::to_string(port_);
  fs::create_directories(temp_dir());
  process_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"api", "-c", "vostrel.toml", "--bind", bind},
                                             std::vector<std::pair<std::string, std::string>>{{"TMPDIR", temp_dir()}});
}

ApiProcess::~ApiProcess() {
  process_.reset();
  admin_exec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

ServerProcess::ServerProcess(const fs::path& dir, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env)
    : dir_(dir) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that dies leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::chdir(dir_.c_str());
    int out = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(VOSTREL_SERVER_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setenv("NO_COLOR", "1", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(VOSTREL_SERVER_BINARY, argv.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The server's sanitizer reports (at shut-down too) land in its log, not in the test's output.
  if (pid_ > 0) {
    const std::string out = log();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      if (auto at = out.find(report); at != std::string::npos) {
        ADD_FAILURE() << "the server's sanitizer reported:\n" << out.substr(at > 2000 ? at - 2000 : 0, 12000);
        break;
      }
    }
  }
}

bool ServerProcess::wait_for(const std::string& text) {
  for (int i = 0; i < 1200; ++i) {
    if (log().find(text) != std::string::npos) return true;
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (exited_) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool ServerProcess::wait_exit() {
  for (int i = 0; i < 600 && !exited_; ++i) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (!exited_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return exited_;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int ServerProcess::exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

std::string ServerProcess::log() const { return read_file(dir_ / "out.log"); }

std::string ApiProcess::config() const { return read_file(dir_ / "vostrel.toml"); }

std::string ApiProcess::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ApiProcess::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ApiProcess::bearer_token(const std::string& username) const {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto token = vostrel_auth::jwt_service::encode_bearer_token(auth_, now, username, auth_.server_domain);
  EXPECT_TRUE(token.has_value());
  return token ? token->first : std::string();
}

std::vector<std::vector<std::string>> ApiProcess::sql(const std::string& statement) const {
  std::vector<std::vector<std::string>> rows;
  PGconn* conn = PQconnectdb(database_url_.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* result = PQexec(conn, statement.c_str());
  const auto status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQresultErrorMessage(result);
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

ApiProcess& shared_api() {
  static std::unique_ptr<ApiProcess> api = [] {
    auto started = std::make_unique<ApiProcess>("shared");
    return started;
  }();
  static const bool ready = api->wait_for("server started");
  EXPECT_TRUE(ready) << api->log();
  return *api;
}

HttpResponse request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     const std::optional<std::string>& body) {
  HttpResponse out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) has_type = true;
  }
  if (body && !has_type) list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the server's own self-signed pair
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    std::string_view line(p, s * n);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name;
      for (char c : line.substr(0, colon)) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = std::string(value);
    }
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) out.content_type = type;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) out.location = location;
    curl_off_t retry_after = -1;
    if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
      out.retry_after = static_cast<long>(retry_after);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

namespace {
std::string envelope_member(const HttpResponse& response, std::string_view name) {
  boost::system::error_code ec;
  auto value = boost::json::parse(response.body, ec);
  if (ec || !value.is_object()) return response.body;
  const auto* member = value.as_object().if_contains(name);
  if (!member || !member->is_string()) return response.body;
  return std::string(member->as_string());
}
}  // namespace

std::string code_of(const HttpResponse& response) { return envelope_member(response, "code"); }
std::string message_of(const HttpResponse& response) { return envelope_member(response, "message"); }

const std::string& run_tag() {
  static const std::string tag = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "r" + std::to_string(::getpid()) + "t" + std::to_string(ms % 100000000);
  }();
  return tag;
}

std::string make_user(const std::string& stem, bool with_profile) {
  static std::atomic<int> counter{0};
  const std::string name = stem + run_tag() + "n" + std::to_string(++counter);
  shared_api().sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + name + "', '" + kDomain +
                   "', now())");
  if (with_profile)
    shared_api().sql("INSERT INTO user_profiles (user_ref) VALUES ('" + name + "@" + kDomain + "')");
  return name;
}

// One quantisation table, one-code DC and AC tables, and per 8x8 block a zero DC difference and
// an end of block (two bits), padded with ones.
std::string grey_jpeg(int side) {
  std::vector<unsigned char> b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 0x01);
  for (unsigned char c : {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00}) b.push_back(c);
  b.push_back(static_cast<unsigned char>(side));
  b.push_back(0x00);
  b.push_back(static_cast<unsigned char>(side));
  for (unsigned char c : {0x01, 0x01, 0x11, 0x00}) b.push_back(c);
  for (unsigned char table_class : {0x00, 0x10}) {
    for (unsigned char c : {0xFF, 0xC4, 0x00, 0x14}) b.push_back(c);
    b.push_back(table_class);
    b.push_back(0x01);
    b.insert(b.end(), 15, 0x00);
    b.push_back(0x00);
  }
  for (unsigned char c : {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}) b.push_back(c);
  const int blocks = ((side + 7) / 8) * ((side + 7) / 8);
  const int bits = 2 * blocks;
  for (int i = 0; i < (bits + 7) / 8; ++i) {
    const int used = std::min(8, bits - 8 * i);
    b.push_back(static_cast<unsigned char>(0xFF >> used));
  }
  b.push_back(0xFF);
  b.push_back(0xD9);
  return std::string(b.begin(), b.end());
}

}  // namespace vostrel_e2e
