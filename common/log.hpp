#pragma once
// Structured logging on spdlog: an event is a message plus named fields (`key=value`), written under
// its module path (`vostrel_server::tls`) as the logger name. One line per event on standard output:
// UTC time stamp with six fractional digits, level, module path, message, fields.

#include <initializer_list>
#include <map>
#include <memory>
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

// Writes every event logged so far to the output before it returns. The output is otherwise
// written by a thread of the logger's own, shortly after each event (errors at once).
void flush();

// Events go to standard error instead, without colour: for tools whose standard output is data.
void use_standard_error();

// A field views its value: build the fields in the call that logs them.
struct Field {
  std::string_view key;
  std::string_view value;
};

// The event text: the message, then " key=value" per field. A value is written as it stands when it
// is non-empty and holds only printable ASCII other than space, '"', '=' and '\\'; otherwise it is
// quoted, with '"', '\\' and control characters escaped, so a value never breaks the line apart.
// A value longer than kMaxValueBytes (a message longer than kMaxMessageBytes) is cut there, at a
// character boundary, and "...[N bytes]" with its whole length is added; a cut value is quoted.
inline constexpr std::size_t kMaxValueBytes = 256;
inline constexpr std::size_t kMaxMessageBytes = 1024;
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

class CaptureSink;

// For tests: while alive, every event this module writes is also kept in memory, one line each in
// the layout "level target message fields" (for example "warning vostrel_db::txn rolled back
// error=timeout"). Levels and filters apply as for the standard output.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const;
  void clear();

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vostrel_common::log
