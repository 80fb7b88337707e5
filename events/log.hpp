#pragma once
// Structured log events of the event bus: a message plus key=value fields, emitted through the
// default spdlog logger under the module path given as target (the logger's name).

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vostrel_events::log {

inline constexpr std::string_view kProducer = "vostrel_events::producer";
inline constexpr std::string_view kConsumer = "vostrel_events::consumer";
inline constexpr std::string_view kHeaders = "vostrel_events::headers";

enum class Level { Info, Warn, Error };

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

}  // namespace vostrel_events::log
