/*
 * Checks the level before building the line, so an event the default logger would drop costs no
 * formatting.
 */
#include "events/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vostrel_events::log {

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto lvl = level == Level::Info   ? spdlog::level::info
             : level == Level::Warn ? spdlog::level::warn
                                    : spdlog::level::err;
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(lvl)) return;
  std::string line(message);
  // `{:?}` quotes and escapes the value, so a line break inside it cannot split the entry: a b
  // becomes "a b".
  for (const auto& [key, value] : fields) fmt::format_to(std::back_inserter(line), " {}={:?}", key, value);
  // A clone per event follows the default logger's current sinks.
  base->clone(std::string(target))->log(lvl, "{}", line);
}

}  // namespace vostrel_events::log
