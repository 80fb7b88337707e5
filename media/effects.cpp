#include "media/effects.hpp"

namespace vostrel_media {

namespace {

void fan_out(const ServiceContext& server, const std::string& sender_id, const std::vector<std::string>& members,
             const Bytes& bytes, std::string_view relayed_kind, std::string_view target) {
  for (const auto& peer : members) {
    if (peer == sender_id) continue;
    auto sent = server.registry->send_bytes(peer, bytes);
    if (sent) continue;
    const bool full = sent.error() == SendBytesError::queue_full;
    if (relayed_kind.empty()) {
      // A notice lost for a live peer is worth a line; media dropped under load is not.
      if (full) {
        vostrel_common::log::warn(target, "fan-out dropped: peer queue full", {{"peer_id", peer}});
      } else {
        vostrel_common::log::debug(target, "fan-out skipped: peer gone", {{"peer_id", peer}});
      }
    } else {
      vostrel_common::log::debug(target,
                                 full ? fmt::format("{} fan-out dropped: peer queue full", relayed_kind)
                                      : fmt::format("{} fan-out skipped: peer gone", relayed_kind),
                                 {{"peer_id", peer}});
    }
  }
}

}  // namespace

void fan_out_bytes(const ServiceContext& server, const std::string& sender_id, const MediaSession& session,
                   const Bytes& bytes, std::string_view log_target) {
  fan_out(server, sender_id, session.member_ids(), bytes, "", log_target);
}

void fan_out_bytes_with_rate_limit(const ServiceContext& server, const std::string& sender_id, MediaSession& session,
                                   const Bytes& bytes, std::string_view kind, std::string_view log_target) {
  const auto members = session.member_ids();
  const std::uint64_t cost = members.size() > 1 ? bytes.size() * (members.size() - 1) : 0;
  if (!session.budget.try_take(cost)) {
    vostrel_common::log::debug(log_target, fmt::format("{} fan-out dropped: session rate limit exceeded", kind),
                               {{"session_id", session.session_id}, {"permits", std::to_string(cost)}});
    return;
  }
  fan_out(server, sender_id, members, bytes, kind, log_target);
}

}  // namespace vostrel_media
