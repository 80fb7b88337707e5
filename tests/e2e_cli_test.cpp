// The executable's command line as a user meets it.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProcessResult {
  int status;
  std::string out;
};

ProcessResult run_server(const std::string& args) {
  std::string cmd = std::string(VOSTREL_SERVER_BINARY) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, VersionPrintsTheReleaseName) {
  ProcessResult r = run_server("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vostrel-server 2026.612.24275-alpha\n");
}

}  // namespace
