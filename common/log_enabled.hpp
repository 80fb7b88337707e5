#pragma once
// Asks whether an event would be written, before a costly message is built for it.

#include <string_view>

#include <spdlog/common.h>

namespace vostrel_common::log {

// Whether `target`'s level lets an event of `level` through.
bool enabled(spdlog::level::level_enum level, std::string_view target);

}  // namespace vostrel_common::log
