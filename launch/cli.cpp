#include "launch/cli.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "config/vostrel_config.hpp"
#include "common/version.hpp"

namespace vostrel_server {

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Accepts only text that SocketAddress::parse reads; the message names the option's value.
CLI::Validator socket_address_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (SocketAddress::parse(value)) return {};
        return fmt::format("invalid socket address syntax: {}", value);
      },
      "");
}

struct Parsed {
  StandaloneArgs standalone;
  RouterArgs router;
  ApiArgs api;
  SubscribeArgs subscribe;
  VoiceArgs voice;
  VideoArgs video;
  std::string http_bind, https_bind;
  std::string bind[4];
};

CLI::Option* config_option(CLI::App* sub, ConfigArgs& target) {
  return sub->add_option("-c,--config", target.config, "Configuration file (`vostrel.toml`)")
      ->type_name("CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void edge_options(CLI::App* sub, std::string& http, std::string& https) {
  sub->add_option("--http-bind", http)
      ->type_name("HTTP_BIND")
      ->default_str("0.0.0.0:8080")
      ->check(socket_address_validator())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub->add_option("--https-bind", https,
                  "TCP (HTTPS) and UDP (HTTP/3 / QUIC) listen address \xE2\x80\x94 same port for both")
      ->type_name("HTTPS_BIND")
      ->default_str("0.0.0.0:8443")
      ->check(socket_address_validator())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void host_option(CLI::App* sub, const char* name, const char* type, std::string& target,
                 const std::string& help) {
  sub->add_option(name, target, help)
      ->type_name(type)
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string usage_hint(const CLI::App& app) {
  return fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n",
                     app.get_name() == kProgramName
                         ? std::string(kProgramName) + " <COMMAND>"
                         : std::string(kProgramName) + " " + app.get_name() + " [OPTIONS]");
}

}  // namespace

std::string version_line() { return fmt::format("{} {}", kProgramName, vostrel_common::kVersion); }

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view port_text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    out.ip = std::string(text.substr(1, close - 1));
    out.v6 = true;
    port_text = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, out.ip.c_str(), &a6) != 1) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.ip = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, out.ip.c_str(), &a4) != 1) return std::nullopt;
  }
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
  out.port = port;
  return out;
}

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  CLI::App app("Vostrel server \xE2\x80\x94 standalone and distributed deployment modes",
               std::string(kProgramName));
  app.set_version_flag("-V,--version", version_line(), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);
  app.footer("");

  Parsed p;
  auto* standalone = app.add_subcommand("standalone", "All-in-one deployment");
  auto* router = app.add_subcommand("router", "Edge proxy routing to separate backend services");
  auto* api = app.add_subcommand("api", "REST API service only");
  auto* subscribe = app.add_subcommand("subscribe", "WebTransport event subscription service only");
  auto* voice = app.add_subcommand("voice", "WebTransport voice service only");
  auto* video = app.add_subcommand("video", "WebTransport video service only");
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topic;
  help->add_option("command", help_topic);

  config_option(standalone, p.standalone.config);
  edge_options(standalone, p.http_bind, p.https_bind);

  config_option(router, p.router.config);
  edge_options(router, p.http_bind, p.https_bind);
  host_option(router, "--api-host", "API_HOST", p.router.api_host,
              "API and auth HTTP backends as `host:port` (e.g. `api.internal:4442` or `[::1]:4442`)");
  host_option(router, "--subscribe-host", "SUBSCRIBE_HOST", p.router.subscribe_host,
              "WebTransport subscribe backend as `host:port`");
  host_option(router, "--voice-host", "VOICE_HOST", p.router.voice_host,
              "WebTransport voice backend as `host:port`");
  host_option(router, "--video-host", "VIDEO_HOST", p.router.video_host,
              "WebTransport video backend as `host:port`");

  CLI::App* services[] = {api, subscribe, voice, video};
  ConfigArgs* service_config[] = {&p.api.config, &p.subscribe.config, &p.voice.config, &p.video.config};
  const char* default_bind[] = {"0.0.0.0:4442", "0.0.0.0:4443", "0.0.0.0:4444", "0.0.0.0:4445"};
  for (int i = 0; i < 4; ++i) {
    config_option(services[i], *service_config[i]);
    services[i]
        ->add_option("--bind", p.bind[i])
        ->type_name("BIND")
        ->default_str(default_bind[i])
        ->check(socket_address_validator())
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  for (auto* sub : {standalone, router, api, subscribe, voice, video, help}) {
    sub->set_help_flag("-h,--help", "Print help");
  }
  app.description(version_line() + "\n\n" + app.get_description());

  if (args.size() <= 1) return CliExit{2, "", app.help()};
  for (size_t i = 1; i < args.size(); ++i) {
    if (!valid_utf8(args[i])) {
      return CliExit{2, "", "error: invalid UTF-8 was detected in one or more arguments\n" + usage_hint(app)};
    }
  }

  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& v) {
    return CliExit{0, std::string(v.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    const CLI::App* where = &app;
    for (auto* sub : {standalone, router, api, subscribe, voice, video}) {
      if (sub->parsed()) where = sub;
    }
    return CliExit{2, "", fmt::format("error: {}\n{}", e.what(), usage_hint(*where))};
  }

  if (help->parsed()) {
    if (help_topic.empty()) return CliExit{0, app.help(), ""};
    for (auto* sub : {standalone, router, api, subscribe, voice, video}) {
      if (sub->get_name() == help_topic.front()) return CliExit{0, sub->help(), ""};
    }
    return CliExit{
        2, "", fmt::format("error: unrecognized subcommand '{}'\n{}", help_topic.front(), usage_hint(app))};
  }

  auto addr = [](const std::string& text, SocketAddress fallback) {
    return text.empty() ? fallback : *SocketAddress::parse(text);
  };
  EdgeArgs edge;
  edge.http_bind = addr(p.http_bind, edge.http_bind);
  edge.https_bind = addr(p.https_bind, edge.https_bind);
  if (standalone->parsed()) {
    p.standalone.edge = edge;
    return Cli{p.standalone};
  }
  if (router->parsed()) {
    p.router.edge = edge;
    return Cli{p.router};
  }
  if (api->parsed()) {
    p.api.bind = addr(p.bind[0], p.api.bind);
    return Cli{p.api};
  }
  if (subscribe->parsed()) {
    p.subscribe.bind = addr(p.bind[1], p.subscribe.bind);
    return Cli{p.subscribe};
  }
  if (voice->parsed()) {
    p.voice.bind = addr(p.bind[2], p.voice.bind);
    return Cli{p.voice};
  }
  if (video->parsed()) {
    p.video.bind = addr(p.bind[3], p.video.bind);
    return Cli{p.video};
  }
  return CliExit{2, "", "error: a subcommand is required but one was not provided\n" + usage_hint(app)};
}

namespace {

void config_lines(std::string& out, const ConfigArgs& c) {
  out += "    config: ConfigArgs {\n";
  out += fmt::format("        config: {},\n", vostrel_config::quoted(c.config));
  out += "    },\n";
}

void edge_lines(std::string& out, const EdgeArgs& e) {
  out += "    edge: EdgeArgs {\n";
  out += fmt::format("        http_bind: {},\n", e.http_bind.to_string());
  out += fmt::format("        https_bind: {},\n", e.https_bind.to_string());
  out += "    },\n";
}

}  // namespace

std::string debug_string(const StandaloneArgs& args) {
  std::string out = "StandaloneArgs {\n";
  config_lines(out, args.config);
  edge_lines(out, args.edge);
  out += "}";
  return out;
}

std::string debug_string(const RouterArgs& args) {
  std::string out = "RouterArgs {\n";
  config_lines(out, args.config);
  edge_lines(out, args.edge);
  out += fmt::format("    api_host: {},\n", vostrel_config::quoted(args.api_host));
  out += fmt::format("    subscribe_host: {},\n", vostrel_config::quoted(args.subscribe_host));
  out += fmt::format("    voice_host: {},\n", vostrel_config::quoted(args.voice_host));
  out += fmt::format("    video_host: {},\n", vostrel_config::quoted(args.video_host));
  out += "}";
  return out;
}

}  // namespace vostrel_server
