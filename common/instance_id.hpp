#pragma once
// The identity of a service instance: the configured text unchanged when present, else the
// host name (ill-formed UTF-8 replaced by U+FFFD), else "unknown".

#include <optional>
#include <string>

namespace vostrel_common {

std::string instance_identity(const std::optional<std::string>& configured);

}  // namespace vostrel_common
