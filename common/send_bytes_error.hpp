#pragma once
// Why a connection registry could not hand bytes to a connection's outbound queue; the bytes are
// then discarded. Shared by the real-time services' registries.

#include <string_view>

namespace vostrel_common {

enum class SendBytesError {
  no_connection,  // "no connection with this id"
  queue_full,     // "connection outbound queue is full"
  queue_closed,   // "connection disconnected"
};

inline std::string_view text(SendBytesError error) {
  switch (error) {
    case SendBytesError::no_connection: return "no connection with this id";
    case SendBytesError::queue_full: return "connection outbound queue is full";
    case SendBytesError::queue_closed: break;
  }
  return "connection disconnected";
}

}  // namespace vostrel_common
