#pragma once
// Structured log events of the database layer: a message plus key=value fields, emitted
// through the default spdlog logger under the module path given as target (logger name).

#include <string_view>

namespace vostrel_db::log {

void info(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message, std::string_view error);
void error(std::string_view target, std::string_view message, std::string_view error);

}  // namespace vostrel_db::log
