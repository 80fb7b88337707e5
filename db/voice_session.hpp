#pragma once
// The voice session store: a channel's live voice session (at most one unexpired per
// channel), its participants with their mute and deafen flags, and the user's active voice
// session in live_users. Refusals are LiveStoreError kinds SessionNotFound and
// ParticipantNotFound (VoiceSessionError); other failures are the pool's, the database's or the
// broker's, unlabelled. Close requests for a user's earlier voice connection go to the voice
// instance queue "voicehost:<instance>". The operations it shares with the video store are
// those of live_session::ChannelSessions.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/channel_sessions.hpp"
#include "db/live_error.hpp"
#include "db/live_user.hpp"
#include "db/pool.hpp"

namespace vostrel_db {

// What sets voice sessions apart: their tables and the participant's mute and deafen flags.
struct VoiceSessionKind {
  static constexpr std::string_view kKind = "voice";
  static constexpr live_session::SessionTables kTables{"live_voice_sessions", "live_voice_session_participants",
                                                      "active_voice_session_id"};
  static constexpr std::array<std::string_view, 2> kOwnColumns{"muted", "deafened"};

  struct UserParticipant : live_session::ParticipantHead {
    bool muted = false;
    bool deafened = false;
    std::string connection_id;
    friend bool operator==(const UserParticipant&, const UserParticipant&) = default;
  };

  static std::expected<UserParticipant, PgError> row_to_user_participant(const Row& row);
  static std::vector<Param> own_values(const UserParticipant& p) {
    return params(Param::boolean(p.muted), Param::boolean(p.deafened));
  }
};

// A join of a user already in a voice session through a connection moves it (keeping
// date_joined, muted, deafened).
struct voice_session : live_session::ChannelSessions<VoiceSessionKind> {
  // The refusal kinds callers match: VoiceSessionError::SessionNotFound, ::ParticipantNotFound.
  using VoiceSessionError = LiveStoreErrorKind;
  using VoiceSessionV2Error = LivePurgeError;

  static std::string voicehost_queue_name(std::string_view instance_id) { return host_queue_name(instance_id); }
  static Async<void> ensure_voicehost_queue(vostrel_events::amqp::Channel channel, std::string instance_id) {
    return ensure_host_queue(std::move(channel), std::move(instance_id));
  }
  // ParticipantNotFound without the user's unexpired row in the session (the session row is not
  // consulted).
  static Async<void> participant_set_muted(PoolPtr pool, Uuid session_id, std::string user_ref, bool muted) {
    return live_session::set_participant_flag(std::move(pool), kTables, "muted", false, session_id,
                                              std::move(user_ref), muted);
  }
  static Async<void> participant_set_deafened(PoolPtr pool, Uuid session_id, std::string user_ref, bool deafened) {
    return live_session::set_participant_flag(std::move(pool), kTables, "deafened", false, session_id,
                                              std::move(user_ref), deafened);
  }
  static boost::asio::awaitable<std::expected<live_user::PurgeStats, VoiceSessionV2Error>>
  purge_expired_live_voice_records(PoolPtr pool, live_user::PurgeAnnounce announce = {}) {
    return purge_expired(std::move(pool), std::move(announce));
  }
};

}  // namespace vostrel_db
