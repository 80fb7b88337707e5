#pragma once
// Structured logging on spdlog: an event is a message plus named fields (`key=value`), written under
// its module path (`vostrel_server::tls`) as the logger name. One line per event on standard output:
// UTC time stamp with six fractional digits, level, module path, message, fields.

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vostrel_common::log {

// The filter in SPDLOG_LEVEL's syntax: comma-separated directives, each "level" (the global level)
// or "logger=level". Directives that do not parse are collected in `invalid`.
struct LogFilter {
  spdlog::level::level_enum global = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> per_logger;
  std::vector<std::string> invalid;
};
LogFilter parse_log_filter(std::string_view text);

// Installs the process-wide log set-up from SPDLOG_LEVEL (default INFO; one warning line on standard
// error per invalid directive) and NO_COLOR (non-empty: no colour sequences); spdlog's default
// logger becomes one named "vostrel" on the same output. Call once, before any other thread logs.
void init();

struct Field {
  std::string_view key;
  std::string value;
};

// The event text: the message, then " key=value" per field.
std::string event_text(std::string_view message, std::span<const Field> fields);
inline std::string event_text(std::string_view message, std::initializer_list<Field> fields) {
  return event_text(message, std::span<const Field>(fields.begin(), fields.size()));
}

// Written under `target`'s logger when its level lets the event through.
void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
         std::span<const Field> fields);
inline void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(spdlog::level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(spdlog::level::err, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(spdlog::level::debug, target, message, fields);
}

}  // namespace vostrel_common::log
