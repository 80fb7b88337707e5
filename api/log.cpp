#include "api/log.hpp"

#include <spdlog/spdlog.h>

#include "common/log.hpp"

namespace vostrel_api::log {

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  const auto lvl = level == Level::Debug  ? spdlog::level::debug
                   : level == Level::Info ? spdlog::level::info
                   : level == Level::Warn ? spdlog::level::warn
                                          : spdlog::level::err;
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(lvl)) return;
  // Few fields per event; build the common kit's list by hand.
  switch (fields.size()) {
    case 0:
      vostrel_common::log::log(lvl, target, message);
      break;
    case 1:
      vostrel_common::log::log(lvl, target, message, {{fields.begin()[0].first, std::string(fields.begin()[0].second)}});
      break;
    default:
      vostrel_common::log::log(lvl, target, message,
                               {{fields.begin()[0].first, std::string(fields.begin()[0].second)},
                                {fields.begin()[1].first, std::string(fields.begin()[1].second)}});
      break;
  }
}

}  // namespace vostrel_api::log
