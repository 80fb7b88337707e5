// Runs one command against a `vostrel-server api` of its own (fresh database, free port, the
// harness's configuration) and answers with the command's exit status. The command finds the
// server in its environment:
//   VOSTREL_E2E_API_URL      https://127.0.0.1:<port>
//   VOSTREL_E2E_API_PID      the server's process id
//   VOSTREL_E2E_ADMIN_TOKEN  a bearer access token of "admin", signed with the server's key
//   VOSTREL_E2E_DATABASE_URL the server's database
// The server is stopped and its database dropped when the command has ended.
//   e2e_api_launcher <command> [arguments...]
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/api_harness.hpp"

namespace {

// The harness keeps the server's process id to itself; it is the one child of this process
// that runs the server binary.
pid_t server_pid() {
  const auto binary = std::filesystem::canonical(VOSTREL_SERVER_BINARY);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != binary) continue;
    if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      int parent = 0;
      // pid (comm) state ppid: comm is the binary's name, which holds no blank or parenthesis.
      if (std::fscanf(stat, "%*d %*s %*c %d", &parent) == 1 && parent == ::getpid()) found = pid;
      std::fclose(stat);
    }
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [arguments...]\n", argv[0]);
    return 2;
  }
  int status = 1;
  {
    vostrel_e2e::ApiProcess api("launch");
    if (!api.wait_for("server started")) {
      std::fprintf(stderr, "vostrel-server api did not start:\n%s\n", api.log().c_str());
      return 1;
    }
    const std::string origin = api.url("");
    const std::string pid = std::to_string(server_pid());
    const std::string token = api.bearer_token("admin");
    std::printf("vostrel-server api at %s (pid %s)\n", origin.c_str(), pid.c_str());
    std::fflush(stdout);

    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("VOSTREL_E2E_API_URL", origin.c_str(), 1);
      ::setenv("VOSTREL_E2E_API_PID", pid.c_str(), 1);
      ::setenv("VOSTREL_E2E_ADMIN_TOKEN", token.c_str(), 1);
      ::setenv("VOSTREL_E2E_DATABASE_URL", api.database_url().c_str(), 1);
      ::execvp(argv[1], argv + 1);
      std::perror(argv[1]);
      ::_exit(127);
    }
    int raw = 0;
    if (child < 0 || ::waitpid(child, &raw, 0) != child) {
      std::perror("running the command");
    } else if (WIFEXITED(raw)) {
      status = WEXITSTATUS(raw);
    } else {
      std::fprintf(stderr, "the command ended by signal %d\n", WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    }
    if (status != 0) std::fprintf(stderr, "--- server log ---\n%s\n", api.log().c_str());
  }
  return status;
}
