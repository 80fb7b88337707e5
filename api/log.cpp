/*
 * Hands an event to the common logger: the level becomes spdlog's, and each field value is copied
 * into a string of its own in the order given.
 */
#include "api/log.hpp"

#include <spdlog/spdlog.h>

#include <vector>

#include "common/log.hpp"

namespace vostrel_api::log {

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Error has no test of its own: whatever is not matched above goes out as err.
  const auto lvl = level == Level::Debug  ? spdlog::level::debug
                   : level == Level::Info ? spdlog::level::info
                   : level == Level::Warn ? spdlog::level::warn
                                          : spdlog::level::err;
  std::vector<vostrel_common::log::Field> list;
  list.reserve(fields.size());
  for (const auto& [key, value] : fields) list.push_back({key, std::string(value)});
  vostrel_common::log::log(lvl, target, message, list);
}

}  // namespace vostrel_api::log
