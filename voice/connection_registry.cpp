/*
 * Lets the voice connections of this process queue messages for one another by id, and takes a
 * connection apart when it ends. The two sending ends of a connection lie in separate maps that
 * are filled and emptied together. ConnectionGuard's destructor does the in-memory part at once:
 * it notifies the peers through send_bytes, then leaves both registries. The database and event
 * part follows in clean_up_connection, a coroutine that the destructor starts but does not wait
 * for.
 */
#include "voice/connection_registry.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "db/live_user.hpp"
#include "db/voice_session.hpp"
#include "events/presence.hpp"
#include "voice/context.hpp"
#include "events/media_refs.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using vostrel_events::media::channel_ref;
using vostrel_events::media::community_ref;
using vostrel_events::media::timestamp_text;

namespace {
constexpr std::string_view kTarget = "vostrel_voice::connection_registry";
}  // namespace

// Registering an id again replaces both of its senders. The maps change one after the other, not
// in one step, so another thread can briefly find the new outbound sender beside the old close
// sender.
void ConnectionRegistry::register_connection(const std::string& connection_id, BytesSender outbound,
                                             CloseSender close) {
  // The replaced sending ends are released here, outside the shards' locks.
  auto old_outbound = outbound_.insert_or_assign(connection_id, std::move(outbound));
  auto old_close = close_.insert_or_assign(connection_id, std::move(close));
}

// Never waits for room: a full queue gives queue_full and the message is not queued, so the caller
// decides whether the loss matters. An id that is not registered gives no_connection.
std::expected<void, SendBytesError> ConnectionRegistry::send_bytes(const std::string& connection_id,
                                                                   Bytes bytes) const {
  auto sender = outbound_.get(connection_id);
  if (!sender) return std::unexpected(SendBytesError::no_connection);
  auto sent = sender->try_send(std::move(bytes));
  if (sent) return {};
  return std::unexpected(sent.error() == vostrel_common::TrySendError::full ? SendBytesError::queue_full
                                                                           : SendBytesError::queue_closed);
}

void ConnectionRegistry::close_connection(const std::string& connection_id) const {
  auto sender = close_.get(connection_id);
  if (!sender) return;
  // A signal already waiting is enough; a gone receiver needs none.
  (void)sender->try_send(CloseSignal{});
  // Written for a registered id even when the signal could not be queued, since the result of
  // try_send is ignored.
  vostrel_common::log::info(kTarget, "requested connection close", {{"connection_id", connection_id}});
}

// What the maps give up is kept in locals, so it is released after erase has returned, as in
// register_connection. The log line appears even for an id that was not registered.
void ConnectionRegistry::remove(const std::string& connection_id) {
  auto outbound = outbound_.erase(connection_id);
  auto close = close_.erase(connection_id);
  vostrel_common::log::info(kTarget, "removed connection", {{"connection_id", connection_id}});
}

// The buffer has the protobuf code's own type, so the bytes are copied into the vector type that
// the outbound queues carry. A failed encode counts as a programming error and throws.
Bytes encode_voice_server_envelope(const proto::VoiceServerEnvelope& envelope) {
  proto::Buffer buffer;
  if (!envelope.encode_length_delimited(buffer)) throw std::logic_error("encode VoiceServerEnvelope");
  return Bytes(buffer.begin(), buffer.end());
}

// Takes the session and participant cells, not their values, so that the destructor sees whatever
// has been set in them by the time the connection ends.
ConnectionGuard::ConnectionGuard(std::string connection_id, std::shared_ptr<ConnectionRegistry> registry,
                                 std::shared_ptr<VoiceSessionRegistry> sessions,
                                 std::shared_ptr<OnceCell<std::string>> session_id_cell, vostrel_db::PoolPtr pool,
                                 std::shared_ptr<OnceCell<ParticipantContext>> participant_cell,
                                 vostrel_events::ChannelEventsProducer producer, asio::any_io_executor executor)
    : connection_id_(std::move(connection_id)),
      registry_(std::move(registry)),
      sessions_(std::move(sessions)),
      session_id_cell_(std::move(session_id_cell)),
      pool_(std::move(pool)),
      participant_cell_(std::move(participant_cell)),
      producer_(std::move(producer)),
      executor_(std::move(executor)) {}

ConnectionGuard::~ConnectionGuard() {
  const auto session_id = session_id_cell_->get();
  const auto participant = participant_cell_->get();
  // A connection that ends before both cells are set has no leave to announce to its peers.
  if (session_id && participant) {
    std::vector<std::string> peers;
    // The members are read before the leave further down. This connection is still among them, so
    // its own id is taken out of the list.
    if (auto session = sessions_->find(*session_id)) peers = session->member_ids();
    std::erase(peers, connection_id_);
    if (!peers.empty()) {
      proto::VoiceServerEnvelope leave;
      leave.payload = proto::VoiceParticipantLeave{timestamp_text(), connection_id_, *session_id,
                                                   proto::UserRef{participant->username, participant->home_server}};
      // Encoded once for all peers; send_bytes takes its bytes by value, so each call gets a copy
      // of its own.
      const Bytes bytes = encode_voice_server_envelope(leave);
      for (const auto& peer : peers) {
        auto sent = registry_->send_bytes(peer, bytes);
        // A failed send is logged and the loop goes on, so one peer with a full queue does not
        // cost the others their notice.
        if (!sent) {
          vostrel_common::log::warn(kTarget, "send VoiceParticipantLeave to peer",
                                    {{"peer_id", peer}, {"error", std::string(text(sent.error()))}});
        }
      }
    }
  }
  registry_->remove(connection_id_);
  // Depends on the session id alone, so the session is left even when no participant was set. The
  // result decides whether the clean-up considers closing the session.
  const bool last_member = session_id && sessions_->leave(*session_id, connection_id_);
  if (!participant) return;
  // Outlives the connection; nobody waits for it.
  asio::co_spawn(executor_, clean_up_connection(*participant, connection_id_, pool_, producer_, last_member),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> clean_up_connection(ParticipantContext participant, std::string connection_id,
                                          vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer,
                                          bool last_member) {
  auto removed = co_await vostrel_db::voice_session::participant_remove(pool, participant.session_id,
                                                                         participant.user_ref, connection_id);
  if (removed) {
    if (*removed) {
      vostrel_common::log::info(kTarget, "removed participant",
                                {{"connection_id", connection_id}, {"user_ref", participant.user_ref}});
    }
  } else if (removed.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
             removed.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
    // The live connection and the leave are still owed.
    vostrel_common::log::info(kTarget, "participant couldn't be removed, ignoring",
                              {{"connection_id", connection_id}, {"error", removed.error().text()}});
  }

  auto unregistered = co_await vostrel_db::live_user::unregister_live_connection(pool, participant.user_ref,
                                                                                 connection_id);
  // A status change is published only when this unregistration took the user offline. A failure is
  // logged and does not hold back the leave event below.
  if (!unregistered) {
    vostrel_common::log::warn(kTarget, "unregister live connection failed",
                              {{"connection_id", connection_id},
                               {"user_ref", participant.user_ref},
                               {"error", unregistered.error().text()}});
  } else if (unregistered->transition == vostrel_db::live_user::PresenceTransition::Offline) {
    vostrel_events::presence::publish_user_status_change(producer, unregistered->user_ref, unregistered->username,
                                                         unregistered->home_server, 0);
  }

  const std::string community = participant.community_id.to_base62();
  const std::string channel = participant.channel_id.to_base62();
  // Goes out whatever the database steps above returned. It is for the channel's subscribers,
  // whereas the guard's VoiceParticipantLeave went to the session's members on this process.
  proto::SubscribeServerEnvelope left;
  left.payload = proto::VoiceSessionParticipantLeave{
      timestamp_text(), community_ref(participant.community_home_server, participant.community_id),
      channel_ref(participant.channel_id), proto::UserRef{participant.username, participant.home_server}};
  producer.produce_channel_event_str_detached(community, channel, std::move(left));

  if (!last_member) co_return;
  // Members on other instances keep the session open.
  auto remaining = co_await vostrel_db::voice_session::list_participants_for_channel(pool, participant.channel_id);
  // Without the list, members elsewhere cannot be ruled out, so the session stays open and no
  // close is announced.
  if (!remaining) {
    vostrel_common::log::error(kTarget, "close_session after last connection left",
                               {{"error", remaining.error().text()}});
    co_return;
  }
  // The list covers the whole channel, so session ids are compared. If this session is s1 and only
  // members of s2 are listed, the loop falls through and s1 is closed; a single member of s1 keeps
  // it open. This is also why the own participation is removed first: still listed, it would match
  // here.
  for (const auto& p : *remaining) {
    if (p.session_id == participant.session_id) co_return;
  }
  auto closed = co_await vostrel_db::voice_session::close_session(pool, participant.session_id);
  if (!closed) {
    vostrel_common::log::error(kTarget, "close_session after last connection left", {{"error", closed.error().text()}});
    co_return;
  }
  // Announced only after close_session succeeded, so subscribers do not hear of a close that
  // failed in the database.
  proto::SubscribeServerEnvelope event;
  event.payload = proto::VoiceSessionClosed{timestamp_text(),
                                            community_ref(participant.community_home_server, participant.community_id),
                                            channel_ref(participant.channel_id)};
  producer.produce_channel_event_str_detached(community, channel, std::move(event));
}

}  // namespace vostrel_voice
