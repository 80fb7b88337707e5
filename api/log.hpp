#pragma once
// Structured log events of the API service: a message plus key=value fields, emitted through the
// default spdlog logger under the module path given as target.

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vostrel_api::log {

inline constexpr std::string_view kServer = "vostrel_api::server";
inline constexpr std::string_view kAuthMiddleware = "vostrel_api::auth_middleware";

enum class Level { Debug, Info, Warn, Error };

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

}  // namespace vostrel_api::log
