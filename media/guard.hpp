#pragma once
// The ConnectionGuard whose drop ends a media connection: a leave notice to the session's other
// members here, the connection out of the registries, and the clean-up of its live rows and
// events in a detached task. Also that clean-up for members of a channel's session
// (clean_up_channel_member), for services whose traits S (see media/effects.hpp) also give:
//   S::leave_notice(connection_id, session_id, participant)  -> std::optional<Bytes>
//   S::clean_up_connection(participant, connection_id, MemberCleanup, last_member) -> awaitable<void>
// and, for clean_up_channel_member, the instance queue's name host_queue_name(instance_id), and the
// bus events leave_event(participant) and closed_event(participant) (ChannelService in
// media/channel_service.hpp gives them).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/log.hpp"
#include "db/live_error.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "events/presence.hpp"
#include "media/context.hpp"
#include "media/host_queue.hpp"

namespace vostrel_media {

// The connection out of the user's live connections; the user's going offline announced. A
// failure is logged under `log_target` and changes nothing else.
inline boost::asio::awaitable<void> unregister_live_connection_and_announce(
    vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer, std::string user_ref,
    std::string connection_id, std::string_view log_target) {
  auto unregistered = co_await vostrel_db::live_user::unregister_live_connection(pool, user_ref, connection_id);
  if (!unregistered) {
    vostrel_common::log::warn(log_target, "unregister live connection failed",
                              {{"connection_id", connection_id},
                               {"user_ref", user_ref},
                               {"error", unregistered.error().text()}});
  } else if (unregistered->transition == vostrel_db::live_user::PresenceTransition::Offline) {
    vostrel_events::presence::publish_user_status_change(producer, unregistered->user_ref, unregistered->username,
                                                         unregistered->home_server, 0);
  }
}

// What the clean-up of an ended connection works with.
struct MemberCleanup {
  vostrel_db::PoolPtr pool;
  vostrel_events::ChannelEventsProducer producer;
  std::shared_ptr<vostrel_events::amqp::Connection> broker;
  std::shared_ptr<const std::string> instance_id;
};

template <class S>
class ConnectionGuard {
 public:
  using Participant = typename S::Participant;

  ConnectionGuard(const ServiceContext& server, const ConnectionContext<Participant>& context,
                  boost::asio::any_io_executor executor)
      : connection_id_(context.connection_id),
        registry_(server.registry),
        sessions_(server.sessions),
        session_id_cell_(context.session_id_cell),
        participant_cell_(context.participant_cell),
        cleanup_{server.pool, server.producer, server.rabbitmq.connection, server.instance_id},
        executor_(std::move(executor)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  ~ConnectionGuard() {
    const auto session_id = session_id_cell_->get();
    const auto participant = participant_cell_->get();
    if (session_id && participant) {
      std::vector<std::string> peers;
      if (auto session = sessions_->find(*session_id)) peers = session->member_ids();
      std::erase(peers, connection_id_);
      if (!peers.empty()) {
        if (auto notice = S::leave_notice(connection_id_, *session_id, *participant)) {
          const SharedBytes bytes = share(std::move(*notice));
          for (const auto& peer : peers) {
            auto sent = registry_->send_bytes(peer, bytes);
            if (!sent) {
              vostrel_common::log::warn(S::kLog.guard, S::kLog.leave_notice_failed,
                                        {{"peer_id", peer}, {"error", std::string(text(sent.error()))}});
            }
          }
        }
      }
    }
    registry_->remove(connection_id_);
    const bool last_member = session_id && sessions_->leave(*session_id, connection_id_);
    if (!participant) return;
    // Outlives the connection; nobody waits for it.
    boost::asio::co_spawn(executor_, S::clean_up_connection(*participant, connection_id_, cleanup_, last_member),
                          [](std::exception_ptr) {});
  }

 private:
  std::string connection_id_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<MediaSessionRegistry> sessions_;
  std::shared_ptr<OnceCell<std::string>> session_id_cell_;
  std::shared_ptr<OnceCell<Participant>> participant_cell_;
  MemberCleanup cleanup_;
  boost::asio::any_io_executor executor_;
};

// The database and event side of a channel member's end: its participation removed, its live
// connection unregistered, the leave published unless a newer connection of the user took the
// participation over in the same session and, when `last_member`, the session closed and announced
// unless a live participant of it remains (on an instance that is still there: the rows of a
// dead instance hold nothing open).
template <class S>
boost::asio::awaitable<void> clean_up_channel_member(ParticipantContext participant, std::string connection_id,
                                                     MemberCleanup cleanup, bool last_member) {
  using vostrel_db::live_session::RemoveOutcome;
  const std::string session_text = participant.session_id.to_hyphenated();
  auto& pool = cleanup.pool;
  auto& producer = cleanup.producer;
  auto removed = co_await vostrel_db::live_session::participant_remove(pool, S::kTables, participant.session_id,
                                                                      participant.user_ref, connection_id, false);
  bool left = true;
  if (removed) {
    if (*removed == RemoveOutcome::removed) {
      vostrel_common::log::info(S::kLog.guard, "removed participant",
                                {{"session_id", session_text}, {"connection_id", connection_id}, {"user_ref", participant.user_ref}});
    }
    // A rejoin: the user is still in the session.
    left = *removed != RemoveOutcome::taken_over;
  } else if (removed.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
             removed.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
    // The live connection and the leave are still owed.
    vostrel_common::log::info(S::kLog.guard, "participant couldn't be removed, ignoring",
                              {{"session_id", session_text}, {"connection_id", connection_id}, {"error", removed.error().text()}});
  }

  co_await unregister_live_connection_and_announce(pool, producer, participant.user_ref, connection_id, S::kLog.guard);

  const std::string community = participant.community_id.to_base62();
  const std::string channel = participant.channel_id.to_base62();
  if (left) producer.produce_channel_event_str_detached(community, channel, S::leave_event(participant));

  if (!last_member) co_return;
  // Members on other live instances, or a join under way, keep the session open.
  std::vector<std::string> gone;
  auto others = co_await vostrel_db::live_session::participant_instances(pool, S::kTables, participant.session_id,
                                                                       *cleanup.instance_id);
  if (others) {
    for (auto& instance : *others) {
      if (!co_await instance_alive(cleanup.broker, S::host_queue_name(instance))) gone.push_back(std::move(instance));
    }
  }
  auto closed = co_await vostrel_db::live_session::close_session_if_empty(pool, S::kTables, participant.session_id,
                                                                        std::move(gone));
  if (!closed) {
    vostrel_common::log::error(S::kLog.guard, "close_session after last connection left",
                               {{"error", closed.error().text()}});
    co_return;
  }
  if (!*closed) co_return;
  producer.produce_channel_event_str_detached(community, channel, S::closed_event(participant));
}

}  // namespace vostrel_media
