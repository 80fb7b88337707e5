/*
 * Runs a server mode as a child process from a configuration generated in a temporary directory,
 * and seeds users for it. Database URL, domain and signing keys are taken from the API process, so
 * both work on the same data and keys. The constructor waits for the listening message but only
 * records the outcome, so callers must check ready() before they connect.
 */
#include "tests/support/subscribe_harness.hpp"

#include <fstream>
#include <random>

namespace vostrel_e2e {

namespace fs = std::filesystem;

namespace {
std::string random_tag() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1'000'000'000);
}
}  // namespace

ServiceProcess::ServiceProcess(const ApiProcess& api, std::string mode, std::string extra_config,
                               std::string mode_config) {
  const std::string run = random_tag();
  dir_ = fs::temp_directory_path() / ("vostrel_e2e_" + mode + "_" + run);
  instance_id_ = "e2e-" + run;
  fs::create_directories(dir_);
  port_ = free_port();
  const auto& auth = api.auth();
  std::ofstream cfg(dir_ / "vostrel.toml");
  // Order matters in TOML: mode_config joins the still open section of the mode, while
  // extra_config comes last and belongs to [object_storage] until it opens a table of its own.
  cfg << "[tls]\nauto_generate = true\ncert_path = \"" << (dir_ / "cert.pem").string() << "\"\nkey_path = \""
      << (dir_ / "key.pem").string() << "\"\n"
      << "[" << mode << "]\ninstance_id = \"" << instance_id_ << "\"\n"
      << mode_config
      << "[database]\nurl = \"" << api.database_url() << "\"\n"
      << "[rabbitmq]\nurl = \"" << rabbitmq_url() << "\"\n"
      << "[auth]\nserver_domain = \"" << auth.server_domain << "\"\nactive_signing_key_id = \""
      << auth.active_signing_key_id << "\"\n[auth.jwt_signing_keys]\n";
  // Triple single quotes keep the PEM's line breaks, and TOML drops the newline right after the
  // opening ones.
  for (const auto& [id, pem] : auth.jwt_signing_keys) cfg << id << " = '''\n" << pem << "'''\n";
  cfg << "[object_storage]\nregion = \"us-east-1\"\nbucket = \"b\"\naccess_key_id = \"S3RVER\"\n"
      << "secret_access_key = \"S3RVER\"\n"
      << extra_config;
  // Flushes the file before the child process reads it.
  cfg.close();
  process_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{mode, "-c", "vostrel.toml", "--bind", "127.0.0.1:" + std::to_string(port_)});
  ready_ = process_->wait_for(mode + " WebTransport server listening (HTTP/3)");
}

ServiceProcess::~ServiceProcess() {
  // The process goes first, since its directory is removed next.
  process_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string SubscribeProcess::url() const {
  return "https://127.0.0.1:" + std::to_string(port()) + "/streaming/v1/events";
}

std::string create_user(const ApiProcess& api, bool member, std::string name) {
  if (name.empty()) name = "sub" + random_tag();
  api.sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + name + "', '" + std::string(kDomain) +
          "', NOW())");
  if (member) {
    // The role is looked up by name; without a 'Member' row this inserts nothing and raises no
    // error.
    api.sql("INSERT INTO user_server_roles (user_ref, role_id) SELECT '" + name + "@" + kDomain +
            "', id FROM server_roles WHERE name = 'Member'");
  }
  return name;
}

}  // namespace vostrel_e2e
