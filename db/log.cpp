/*
 * Turns a message and an optional error text into one event on a clone of the default logger named
 * after the target, dropped when no default logger exists or its level filters it out.
 */
#include "db/log.hpp"

#include <spdlog/spdlog.h>

namespace vostrel_db::log {
namespace {

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::string_view error) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  // A clone per event follows the default logger's current sinks.
  auto lg = base->clone(std::string(target));
  // An empty error leaves the field out. The {:?} form quotes and escapes the text, so line breaks
  // in it cannot split the event.
  if (error.empty())
    lg->log(level, "{}", message);
  else
    lg->log(level, "{} error={:?}", message, error);
}

}  // namespace

void info(std::string_view target, std::string_view message) {
  emit(spdlog::level::info, target, message, {});
}
void warn(std::string_view target, std::string_view message, std::string_view error) {
  emit(spdlog::level::warn, target, message, error);
}
void error(std::string_view target, std::string_view message, std::string_view error) {
  emit(spdlog::level::err, target, message, error);
}

}  // namespace vostrel_db::log
