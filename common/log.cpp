#include "common/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vostrel_common::log {

namespace {

std::mutex g_mutex;
std::shared_ptr<spdlog::sinks::sink> g_sink;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<spdlog::level::level_enum> level_of(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  using spdlog::level::level_enum;
  if (text == "trace") return level_enum::trace;
  if (text == "debug") return level_enum::debug;
  if (text == "info") return level_enum::info;
  if (text == "warn" || text == "warning") return level_enum::warn;
  if (text == "err" || text == "error") return level_enum::err;
  if (text == "critical") return level_enum::critical;
  if (text == "off") return level_enum::off;
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  if (!g_sink) g_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  // Takes the registry's formatter and the filter's level for this name.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace

LogFilter parse_log_filter(std::string_view text) {
  LogFilter out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string directive = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!directive.empty()) {
      size_t eq = directive.find('=');
      if (eq == std::string::npos) {
        if (auto l = level_of(directive)) {
          out.global = *l;
        } else {
          out.invalid.push_back(directive);
        }
      } else {
        std::string name = trim(std::string_view(directive).substr(0, eq));
        auto l = level_of(trim(std::string_view(directive).substr(eq + 1)));
        if (name.empty() || !l) {
          out.invalid.push_back(directive);
        } else {
          out.per_logger[name] = *l;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void init() {
  const char* filter_text = std::getenv("SPDLOG_LEVEL");
  LogFilter filter = parse_log_filter(filter_text != nullptr ? filter_text : "");
  for (const auto& bad : filter.invalid) {
    std::fprintf(stderr, "warning: ignoring invalid log filter directive '%s' in SPDLOG_LEVEL\n",
                 bad.c_str());
  }
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = no_color == nullptr || *no_color == '\0';
  {
    std::lock_guard lock(g_mutex);
    g_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
  }
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  // Code that logs through spdlog's default logger lands in the same stream, named "vostrel".
  spdlog::set_default_logger(logger_for("vostrel"));
  spdlog::details::registry::log_levels levels(filter.per_logger.begin(), filter.per_logger.end());
  auto global = filter.global;
  spdlog::details::registry::instance().set_levels(std::move(levels), &global);
  spdlog::flush_on(spdlog::level::trace);
}

std::string event_text(std::string_view message, std::span<const Field> fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += f.value;
  }
  return out;
}

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
         std::span<const Field> fields) {
  auto logger = logger_for(target);
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", event_text(message, fields));
}

}  // namespace vostrel_common::log
