// Runs one command against a `vostrel-server api` of its own (fresh database, free port, the
// harness's configuration) and answers with the command's exit status. The command finds the
// server, and free ports for servers of its own, in its environment:
//   VOSTREL_E2E_PORTS        eight loopback ports (TCP and UDP), comma-separated, claimed by this
//                            process as the C++ harness claims its own, for as long as it runs
//   VOSTREL_E2E_API_URL      https://127.0.0.1:<port>
//   VOSTREL_E2E_API_PID      the server's process id
//   VOSTREL_E2E_ADMIN_TOKEN  a bearer access token of "admin", signed with the server's key
//   VOSTREL_E2E_DATABASE_URL the server's database
//   VOSTREL_E2E_DOMAIN       the server's domain, of this run alone
// The server is stopped and its database dropped when the command has ended.
// With --ports-only it starts no server and sets only VOSTREL_E2E_PORTS.
//   e2e_api_launcher [--ports-only] <command> [arguments...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/api_harness.hpp"

namespace {

// How many ports the command is given.
constexpr int kPorts = 8;

// Runs `command` as a child with `env` added to its environment; its exit status.
int run_command(char** command, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execvp(command[0], command);
    std::perror(command[0]);
    ::_exit(127);
  }
  int raw = 0;
  if (child < 0 || ::waitpid(child, &raw, 0) != child) {
    std::perror("running the command");
    return 1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  std::fprintf(stderr, "the command ended by signal %d\n", WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_api = !(argc > 1 && std::string_view(argv[1]) == "--ports-only");
  const int first = with_api ? 1 : 2;
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--ports-only] <command> [arguments...]\n", argv[0]);
    return 2;
  }
  // Ports for the command's own servers, claimed by this process, which outlives the command:
  // no other test process is given one of them before the command's server binds it.
  std::string ports;
  for (int i = 0; i < kPorts; ++i) {
    const std::uint16_t port = vostrel_e2e::free_port();
    if (port == 0) return 1;
    ports += (i == 0 ? "" : ",") + std::to_string(port);
  }
  std::vector<std::pair<std::string, std::string>> env{{"VOSTREL_E2E_PORTS", ports}};
  if (!with_api) return run_command(argv + first, env);

  // A domain of its own: the broker is shared by every test, and user events are routed by user
  // reference, so another run's "admin@e2e.example" would reach this run's subscribers.
  const std::string domain = "launch" + std::to_string(::getpid()) + ".e2e.example";
  vostrel_e2e::ApiProcess api("launch", vostrel_e2e::rabbitmq_url(), nullptr, domain);
  if (!api.wait_for("server started")) {
    std::fprintf(stderr, "vostrel-server api did not start:\n%s\n", api.log().c_str());
    return 1;
  }
  const std::string origin = api.url("");
  const std::string pid = std::to_string(api.pid());
  std::printf("vostrel-server api at %s (pid %s)\n", origin.c_str(), pid.c_str());
  std::fflush(stdout);
  env.insert(env.end(), {{"VOSTREL_E2E_API_URL", origin},
                         {"VOSTREL_E2E_API_PID", pid},
                         {"VOSTREL_E2E_ADMIN_TOKEN", api.bearer_token("admin")},
                         {"VOSTREL_E2E_DATABASE_URL", api.database_url()},
                         {"VOSTREL_E2E_DOMAIN", domain}});
  const int status = run_command(argv + first, env);
  if (status != 0) std::fprintf(stderr, "--- server log ---\n%s\n", api.log().c_str());
  return status;
}
