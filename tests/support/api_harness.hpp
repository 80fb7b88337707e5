#pragma once
// End-to-end harness: a `vostrel-server api` process on a database of its own, on the local
// services of scripts/services.sh, and a small HTTPS client to talk to it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_e2e {

inline constexpr const char* kDomain = "e2e.example";
// The seeded accounts' password (the configuration's default).
inline constexpr const char* kBootstrapPassword = "vostrel";

std::string env_or(const char* name, const char* fallback);
// The whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// The object under `key` in the run's S3 store, or nothing when there is none (any other failure
// fails the test).
std::optional<std::string> stored_object(const std::string& key);

// A fresh directory under the system's temporary directory, removed with its contents when dropped.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};
std::string rabbitmq_url();
std::uint16_t free_port();

// A `vostrel-server` child process run in `dir` with `args`, its standard output and error in
// `dir`/out.log; stopped with SIGTERM when dropped.
class ServerProcess {
 public:
  // `env`: variables set for the child on top of the test's own.
  ServerProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for `text` in the output or for the process to end; false when it ended first.
  bool wait_for(const std::string& text);
  // Waits up to a minute for the process to end.
  bool wait_exit();
  // Sends `sig` to the process while it runs.
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The exit status once ended (-1 when it ended by a signal).
  int exit_status() const;
  std::string log() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class ApiProcess {
 public:
  // `route_database`, when given, turns the database's URL into the one the server is given
  // (through a proxy, say); the harness itself keeps the direct URL. `domain`: the server's
  // `auth.server_domain`.
  // `route_store`, when given, does the same for the object store's URL, and the store's
  // deadlines are cut to about a second (for tests of a store that stops answering).
  ApiProcess(const std::string& tag, const std::string& rabbitmq_url = vostrel_e2e::rabbitmq_url(),
             const std::function<std::string(const std::string&)>& route_database = {},
             const std::string& domain = kDomain,
             const std::function<std::string(const std::string&)>& route_store = {});
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  bool wait_for(const std::string& text) { return process_->wait_for(text); }
  bool wait_exit() { return process_->wait_exit(); }
  std::string log() const { return process_->log(); }
  std::string url(std::string_view path) const;
  std::string authority() const;  // 127.0.0.1:<port>
  const vostrel_config::Auth& auth() const { return auth_; }
  const std::string& database_url() const { return database_url_; }
  pid_t pid() const { return process_->pid(); }
  // The server's temporary directory (its TMPDIR), empty at start.
  std::filesystem::path temp_dir() const { return dir_ / "tmp"; }
  // The text of its configuration file, for a process that shares its database, keys and store.
  std::string config() const;

  // A bearer access token for `username` of this server, signed with the configured key.
  std::string bearer_token(const std::string& username) const;
  // Rows of a statement on the process's database, every value as text ("" for NULL).
  std::vector<std::vector<std::string>> sql(const std::string& statement) const;

 private:
  std::filesystem::path dir_;
  std::string database_;
  std::string database_url_;
  std::uint16_t port_ = 0;
  vostrel_auth::jose::Key key_;
  vostrel_config::Auth auth_;
  std::unique_ptr<ServerProcess> process_;
};

// One process started on first use and shared by the tests of this test process (CTest runs each
// test in a process of its own); a test fails if it did not start.
ApiProcess& shared_api();

// Text that no other run of the tests shares (process id and clock), for names in shared stores.
const std::string& run_tag();
// A fresh local account of the shared process, "<stem><run tag>n" with a counter, with an empty
// profile row unless told not to; its username.
std::string make_user(const std::string& stem, bool with_profile = true);
// A baseline grey JPEG of side x side pixels (1 to 255) that the image checks accept.
std::string grey_jpeg(int side);

struct HttpResponse {
  long status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
  std::string location;  // where a redirect points; redirects are not followed
  long retry_after = 0;  // the Retry-After header's seconds; 0 when absent
  std::map<std::string, std::string> headers;  // by lower-case name; the last of repeated ones
};

// One HTTP or HTTPS request (the server's own self-signed certificate is not verified). A body is
// sent as JSON unless a Content-Type header is given.
HttpResponse request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                     const std::optional<std::string>& body = std::nullopt);

// The envelope's `code` and `message`, or the body itself when it is no envelope.
std::string code_of(const HttpResponse& response);
std::string message_of(const HttpResponse& response);

}  // namespace vostrel_e2e
