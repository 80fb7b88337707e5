#pragma once
// The command line of vostrel-server: six subcommands and their argument records. Parsing never
// exits the process itself; it returns either the records or what to print and the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vostrel_server {

inline constexpr std::string_view kProgramName = "vostrel-server";
// "vostrel-server <version>": the version line and the text shown before the root help.
std::string version_line();

// An IP address and port in the standard text forms: "1.2.3.4:80", "[::1]:443" (no host names).
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;  // brackets around an IPv6 address
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct ConfigArgs {
  std::string config = "vostrel.toml";
  friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};

struct EdgeArgs {
  SocketAddress http_bind{"0.0.0.0", 8080, false};
  SocketAddress https_bind{"0.0.0.0", 8443, false};
  friend bool operator==(const EdgeArgs&, const EdgeArgs&) = default;
};

struct StandaloneArgs {
  ConfigArgs config;
  EdgeArgs edge;
  friend bool operator==(const StandaloneArgs&, const StandaloneArgs&) = default;
};

struct RouterArgs {
  ConfigArgs config;
  EdgeArgs edge;
  std::string api_host;
  std::string subscribe_host;
  std::string voice_host;
  std::string video_host;
  friend bool operator==(const RouterArgs&, const RouterArgs&) = default;
};

struct ApiArgs {
  ConfigArgs config;
  SocketAddress bind{"0.0.0.0", 4442, false};
  friend bool operator==(const ApiArgs&, const ApiArgs&) = default;
};
struct SubscribeArgs {
  ConfigArgs config;
  SocketAddress bind{"0.0.0.0", 4443, false};
  friend bool operator==(const SubscribeArgs&, const SubscribeArgs&) = default;
};
struct VoiceArgs {
  ConfigArgs config;
  SocketAddress bind{"0.0.0.0", 4444, false};
  friend bool operator==(const VoiceArgs&, const VoiceArgs&) = default;
};
struct VideoArgs {
  ConfigArgs config;
  SocketAddress bind{"0.0.0.0", 4445, false};
  friend bool operator==(const VideoArgs&, const VideoArgs&) = default;
};

// One alternative per subcommand, in help order.
using Commands = std::variant<StandaloneArgs, RouterArgs, ApiArgs, SubscribeArgs, VoiceArgs, VideoArgs>;

struct Cli {
  Commands command;
};

// Help, version or a rejected command line: print `out` on standard output, `err` on standard
// error, and exit with `status` (0 for help and version, 2 for errors and for no arguments at all).
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// `args` holds every process argument, the program name first.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// The multi-line diagnostic form in which the edge modes log their argument records.
std::string debug_string(const StandaloneArgs& args);
std::string debug_string(const RouterArgs& args);

}  // namespace vostrel_server
