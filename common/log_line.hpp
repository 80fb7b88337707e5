#pragma once
// The standard output's line layout, apart from the logging interface so that tests can compare
// it with the pattern it stands for.

#include <memory>

#include <spdlog/formatter.h>

namespace vostrel_common::log {

// The pattern "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v" in UTC ("2026-01-02T03:04:05.000006Z  info
// vostrel_net::http: message"), written without going through a formatter per flag: every request
// writes two lines.
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace vostrel_common::log
