/*
 * Drives the command line parser with argument lists and checks both outcomes: a Cli whose command
 * equals the expected record, or a CliExit carrying a status with separate out and err texts. One
 * table covers accepted subcommands and their defaults, another covers rejected lines, and single
 * checks cover help and version. The last test pins the debug text of the two edge records
 * character by character, so a change to a field or a default shows up there too.
 */
#include "launch/cli.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vostrel_server;

// Takes the list by value, so putting the program name in front leaves the case tables untouched;
// the tests write their arguments from the subcommand on.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vostrel-server");
  return parse_cli(args);
}

// The text must be a valid address with a port, because the parse result is dereferenced
// unchecked.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

TEST(Cli, SubcommandsYieldTheirRecords) {
  struct Case {
    std::vector<std::string> args;
    Commands expected;
  };
  StandaloneArgs custom{{"other.yaml"}, {addr("0.0.0.0:8080"), addr("[::]:443")}};
  // The backend hosts are kept as plain text at this stage: "not an address" is accepted, unlike a
  // malformed --bind value.
  RouterArgs router{{}, {}, "not an address", "b:1", "c:2", "d:3"};
  const Case cases[] = {
      {{"api"}, ApiArgs{{"vostrel.toml"}, addr("0.0.0.0:4442")}},
      {{"subscribe"}, SubscribeArgs{{}, addr("0.0.0.0:4443")}},
      {{"voice"}, VoiceArgs{{}, addr("0.0.0.0:4444")}},
      {{"video"}, VideoArgs{{}, addr("0.0.0.0:4445")}},
      {{"voice", "--bind=127.0.0.1:5000", "-c", "x.ron"}, VoiceArgs{{"x.ron"}, addr("127.0.0.1:5000")}},
      {{"standalone"}, StandaloneArgs{}},
      {{"standalone", "-c", "other.yaml", "--https-bind", "[::]:443"}, custom},
      {{"router", "--api-host", "not an address", "--subscribe-host", "b:1", "--voice-host", "c:2",
        "--video-host=d:3"},
       router},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The streamed text is evaluated only when the assertion fails, so reading the CliExit there
    // cannot throw for a parsed command.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << c.args.front() << ": " << std::get<CliExit>(r).err;
    EXPECT_EQ(std::get<Cli>(r).command, c.expected) << c.args.front();
  }
}

TEST(Cli, RejectedCommandLinesExitWithTwo) {
  // Among the causes are missing required hosts, a host name or a missing port in --bind, port
  // 99999 above 65535, a repeated option, an option without its value, and --config placed before
  // the subcommand.
  const std::vector<std::vector<std::string>> cases = {
      {"router", "--api-host", "a:1"},
      {"api", "--bind", "localhost:4442"},
      {"api", "--bind", "127.0.0.1"},
      {"api", "--bind", "[::1]:99999"},
      {"api", "--version"},
      {"api", "-c", "a", "-c", "b"},
      {"api", "--config"},
      {"nope"},
      {"--config", "x"},
      {"api", "--unknown"},
      {"api", "\xFF"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << args.back();
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << args.back();
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
  }
}

TEST(Cli, HelpAndVersion) {
  auto help = std::get<CliExit>(parse({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("vostrel-server 2026.612.24275-alpha\n\n")) << help.out;
  EXPECT_NE(help.out.find("Vostrel server \xE2\x80\x94 standalone and distributed deployment modes"),
            std::string::npos);
  for (const char* sub : {"standalone", "router", "api", "subscribe", "voice", "video"}) {
    EXPECT_NE(help.out.find(sub), std::string::npos) << sub;
  }
  // An empty command line yields the same text as --help, but in err and with status 2 instead of
  // 0.
  auto none = std::get<CliExit>(parse({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, help.out);
  auto sub_help = std::get<CliExit>(parse({"router", "--help"}));
  EXPECT_EQ(sub_help.status, 0);
  EXPECT_NE(sub_help.out.find("`[::1]:4442`"), std::string::npos) << sub_help.out;
  EXPECT_EQ(std::get<CliExit>(parse({"help", "api"})).status, 0);
  auto version = std::get<CliExit>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vostrel-server 2026.612.24275-alpha\n");
}

TEST(Cli, DebugFormOfTheEdgeRecords) {
  EXPECT_EQ(debug_string(StandaloneArgs{}),
            "StandaloneArgs {\n"
            "    config: ConfigArgs {\n"
            "        config: \"vostrel.toml\",\n"
            "    },\n"
            "    edge: EdgeArgs {\n"
            "        http_bind: 0.0.0.0:8080,\n"
            "        https_bind: 0.0.0.0:8443,\n"
            "    },\n"
            "}");
  // The quote in the config path must come out escaped, while addresses print without quotes.
  RouterArgs r{{"a\"b"}, {addr("0.0.0.0:8080"), addr("[::]:443")}, "api:1", "sub:2", "voice:3", "video:4"};
  EXPECT_EQ(debug_string(r),
            "RouterArgs {\n"
            "    config: ConfigArgs {\n"
            "        config: \"a\\\"b\",\n"
            "    },\n"
            "    edge: EdgeArgs {\n"
            "        http_bind: 0.0.0.0:8080,\n"
            "        https_bind: [::]:443,\n"
            "    },\n"
            "    api_host: \"api:1\",\n"
            "    subscribe_host: \"sub:2\",\n"
            "    voice_host: \"voice:3\",\n"
            "    video_host: \"video:4\",\n"
            "}");
}

}  // namespace
