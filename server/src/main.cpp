// Process entry of vostrel-server. The command line and the run modes grow here.
#include <cstdio>
#include <string_view>

#include "server/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("vostrel-server %s\n", vostrel_server::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "vostrel-server %s\nUsage: vostrel-server [--version]\n", vostrel_server::kVersion);
  return 2;
}
