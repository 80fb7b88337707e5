/*
 * Swaps a logger backed by a ring buffer in as spdlog's process-wide default on construction and
 * puts the saved one back on destruction, so that lines() and matching() can read what was logged
 * in between.
 */
#pragma once
// Captures what the default spdlog logger writes while alive, one "level target message" line each.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vostrel_events::testing {

struct LogCapture {
  // Holds the latest 4096 messages; beyond that the oldest are overwritten.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  // Initialised before the constructor body runs, so it still gets the logger about to be
  // replaced.
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  LogCapture() {
    auto lg = std::make_shared<spdlog::logger>("capture", sink);
    // The empty last argument drops the line ending, so stored lines compare equal to plain text.
    lg->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %n %v", spdlog::pattern_time_type::local, ""));
    spdlog::set_default_logger(lg);
  }
  ~LogCapture() { spdlog::set_default_logger(previous); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink->last_formatted(); }
  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace vostrel_events::testing
