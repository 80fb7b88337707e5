#pragma once
// What the channel media services (voice, video) share, for the service S whose session store is
// `Store` (vostrel_db::voice_session) and whose messages are `M` (a ChannelMessages): the store's
// tables for the driver and the clean-up, the name of an instance's queue, the store itself for
// the join, the authentication and join through S::kJoin (media/join.hpp), the clean-up of a
// member's end, and the session's events and notices, which differ only in their message types.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "events/media_refs.hpp"
#include "media/context.hpp"
#include "media/effects.hpp"
#include "media/guard.hpp"
#include "media/join.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_media {

// A channel session's messages: the bus events of its start, a member's join and leave and its
// end; the notices of a member's join and leave to the others; the answer to a join.
template <class Created, class Joined, class Left, class Closed, class JoinNotice, class LeaveNotice,
          class JoinSuccess>
struct ChannelMessages {
  using SessionCreated = Created;
  using ParticipantJoined = Joined;
  using ParticipantLeft = Left;
  using SessionClosed = Closed;
  using ParticipantJoinNotice = JoinNotice;
  using ParticipantLeaveNotice = LeaveNotice;
  using SessionJoinSuccess = JoinSuccess;
};

// S gives kJoin (its JoinSteps) and kCodec (the codec a join success names).
template <class S, class Store, class M>
struct ChannelService {
  using SessionStore = Store;
  using Participant = ParticipantContext;
  using Target = EffectTarget<S>;
  using Envelope = vostrel_models::proto::SubscribeServerEnvelope;
  using UserRef = vostrel_models::proto::UserRef;
  static constexpr auto kTables = Store::kTables;

  static std::string host_queue_name(std::string_view instance_id) {
    return Store::host_queue_name(instance_id);
  }

  static boost::asio::awaitable<vostrel_common::Result<void>> handle_authenticate_request(
      const vostrel_models::proto::AuthenticateRequest& request, Target target) {
    return authenticate_and_join(S::kJoin, request, target);
  }

  static boost::asio::awaitable<void> clean_up_connection(ParticipantContext participant,
                                                          std::string connection_id, MemberCleanup cleanup,
                                                          bool last_member) {
    return clean_up_channel_member<S>(std::move(participant), std::move(connection_id), std::move(cleanup),
                                      last_member);
  }

  static Envelope created_event(const std::string& domain, const Uuid7& community_id,
                                const Uuid7& channel_id) {
    return channel_event<typename M::SessionCreated>(domain, community_id, channel_id);
  }
  static Envelope joined_event(const std::string& domain, const Uuid7& community_id, const Uuid7& channel_id,
                               const UserRef& user) {
    return channel_event<typename M::ParticipantJoined>(domain, community_id, channel_id, user);
  }
  static Envelope leave_event(const ParticipantContext& participant) {
    return channel_event<typename M::ParticipantLeft>(participant.community_home_server,
                                                      participant.community_id, participant.channel_id,
                                                      UserRef{participant.username, participant.home_server});
  }
  static Envelope closed_event(const ParticipantContext& participant) {
    return channel_event<typename M::SessionClosed>(participant.community_home_server,
                                                    participant.community_id, participant.channel_id);
  }

  // S's server envelope is known once S is complete: hence the deduced returns.
  static auto join_notice(const std::string& connection_id, const std::string& session_id,
                          const UserRef& user) {
    return member_message<typename M::ParticipantJoinNotice>(connection_id, session_id, user);
  }
  static auto join_success(const std::string& connection_id, const std::string& session_id) {
    return member_message<typename M::SessionJoinSuccess>(connection_id, session_id, S::kCodec);
  }
  static std::optional<Bytes> leave_notice(const std::string& connection_id, const std::string& session_id,
                                           const ParticipantContext& participant) {
    return encode_envelope(member_message<typename M::ParticipantLeaveNotice>(
        connection_id, session_id, UserRef{participant.username, participant.home_server}));
  }

 private:
  // An event of the session's channel: its time, community and channel, then `more`.
  template <class Payload, class... More>
  static Envelope channel_event(const std::string& community_home_server, const Uuid7& community_id,
                                const Uuid7& channel_id, More&&... more) {
    namespace refs = vostrel_events::media;
    Envelope event;
    event.payload = Payload{refs::timestamp_text(), refs::community_ref(community_home_server, community_id),
                            refs::channel_ref(channel_id), std::forward<More>(more)...};
    return event;
  }

  // A message to a member: its time, the connection and the session, then `more`.
  template <class Payload, class... More>
  static auto member_message(const std::string& connection_id, const std::string& session_id,
                             More&&... more) {
    typename S::ServerEnvelope message;
    message.payload = Payload{vostrel_events::media::timestamp_text(), connection_id, session_id,
                              std::forward<More>(more)...};
    return message;
  }
};

// A member's switch changed on the connection (voice's mute and deafen, video's camera): S's
// effect stores it, then a `Changed` event tells the channel, naming the member and `fields`.
template <class S, class Changed, class... Fields>
vostrel_common::Result<ConnectionEffects<S>> participant_changed_effects(
    const Uuid7& community_id, const Uuid7& channel_id, std::string community_home_server,
    const ConnectionState& state, typename S::Effect effect, Fields... fields) {
  namespace refs = vostrel_events::media;
  if (!state.user_ref) return vostrel_common::fail("user not authenticated");
  vostrel_models::proto::SubscribeServerEnvelope changed;
  changed.payload =
      Changed{refs::timestamp_text(), refs::community_ref(std::move(community_home_server), community_id),
              refs::channel_ref(channel_id), *state.user_ref, fields...};
  ConnectionEffects<S> effects;
  effects.push_back({std::move(effect)});
  effects.push_back({typename ConnectionEffect<S>::PublishChannelEvent{
      community_id.to_base62(), channel_id.to_base62(), std::move(changed)}});
  return effects;
}

// The community home server a connection's channel events name: the joined member's, else (before
// the join) this server's.
template <class S>
std::string event_home_server(const EffectTarget<S>& target) {
  auto participant = target.context.participant_cell->get();
  return participant ? participant->community_home_server : target.server.config.auth.server_domain;
}

}  // namespace vostrel_media
