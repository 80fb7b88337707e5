/*
 * Builds and renders the error texts of the live stores: a broker's message chain is flattened at
 * construction, while labels are put in front only when the text is asked for.
 */
#include "db/live_error.hpp"

namespace vostrel_db {

LiveStoreError LiveStoreError::broker(const vostrel_common::ErrorChain& e) {
  std::string text;
  for (const auto& m : e.messages()) {
    if (!text.empty()) text += ": ";
    text += m;
  }
  return LiveStoreError(Kind::Broker, std::move(text));
}

std::string LiveStoreError::text() const {
  std::string base;
  switch (kind) {
    case Kind::SessionNotFound:
      base = "Session not found";
      break;
    case Kind::ParticipantNotFound:
      base = "Participant not found";
      break;
    case Kind::BroadcastNotFound:
      base = "Broadcast not found";
      break;
    // Pool, Postgres, Broker and Failed print their cause as it stands; a further refusal kind
    // needs its own case above.
    default:
      base = cause;
  }
  std::string out;
  for (const auto& l : labels) out += l + ": ";
  return out + base;
}

std::string LivePurgeError::text() const {
  return (kind == Kind::Pool ? "pool: " : "postgres: ") + cause;
}

}  // namespace vostrel_db
