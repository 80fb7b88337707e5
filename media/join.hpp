/*
 * Takes a connection from its authenticate request to a recorded and announced membership.
 * authenticate_and_join checks the permission and calls join_channel_session, which leaves the
 * reads and writes to try_join and gets back Admitted or Refused. A refusal becomes hangup effects
 * on the connection, while an error travels up as a failed Result. The functions share the state
 * in EffectTarget: a join fills session_id and session there, and the outer functions read them to
 * see what happened. Events and notices wait until the stores hold the member, and the
 * authenticated flag is set last.
 */
#pragma once
// The authentication and join of a channel's media session (voice, video): the permission on the
// channel, the channel's capability, the session taken or created, the participation and the live
// connection recorded, the session's events, the notice to the members on this instance, and the
// close request for the user's earlier connection. What differs per service is a JoinSteps table
// and the messages of its ChannelService (media/channel_service.hpp).

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/error_chain.hpp"
#include "common/log.hpp"
#include "db/channel.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "media/admission.hpp"
#include "media/effects.hpp"
#include "models/account.hpp"
#include "models/channel.hpp"

namespace vostrel_media {

// S::SessionStore is the service's session store; S's messages are those of a ChannelService
// (media/channel_service.hpp).
template <class S>
struct JoinSteps {
  using E = vostrel_db::LiveStoreError;
  using Uuid = vostrel_common::Uuid;

  std::string_view auth_target;  // log targets
  std::string_view join_target;
  vostrel_models::auth::PermissionEntity permission;  // to connect
  std::string_view permission_name;                   // "channelVoice"
  // A channel without this capability refuses the join before a session is taken or created.
  vostrel_models::channels::ChannelCapabilities capability;
  // The kind under which try_join registers the live connection.
  vostrel_db::live_user::LiveConnectionKind live_kind;

  // A moved participation takes this connection's flags, not the old connection's.
  boost::asio::awaitable<std::expected<void, E>> (*restore_flags)(EffectTarget<S> target, Uuid session_id,
                                                                  std::string user_ref);
  // What the joining member learns of the others, if anything.
  boost::asio::awaitable<vostrel_common::Result<void>> (*tell_joined)(EffectTarget<S> target, Uuid session_id,
                                                                      std::string session_text);
};

// The joined session and member, kept on the connection for its handlers and its guard.
template <class S>
vostrel_common::Result<void> hold_joined(EffectTarget<S> target, const std::string& session_text,
                                         typename S::Participant participant) {
  // Set before the two cells, so a failure at either one leaves session_id filled.
  // authenticate_and_join therefore tests the returned error before it looks at session_id.
  target.state.session_id = session_text;
  // A cell that does not take its value is an error and not a refusal, so no hangup reason is sent
  // for it here.
  if (!target.context.session_id_cell->set(session_text))
    return vostrel_common::fail("failed to set session ID");
  if (!target.context.participant_cell->set(std::move(participant))) {
    return vostrel_common::fail(fmt::format("failed to set {} participant context", S::kKind));
  }
  return {};
}

namespace join_detail {

// What the announcements need from a finished join: the two flags choose the events that precede
// the joined event, and previous goes to close_previous_connection once the members have been
// told.
struct Admitted {
  bool created = false;
  bool replaced_expired = false;
  vostrel_common::Uuid session_id;
  vostrel_db::live_session::ParticipantJoin previous;
};
// The reason is the hangup reason as the client gets it, such as "voice.join_failed" for the kind
// "voice".
struct Refused {
  std::string reason;
};
using Admission = std::variant<Admitted, Refused>;

// Checks the channel before the first write, so an unknown channel or a lacking capability leaves
// no session or participation behind. A failed channel read is returned as an error; failures of
// the session store are logged and returned as Refused, so the client is hung up with a reason.
template <class S>
boost::asio::awaitable<vostrel_common::Result<Admission>> try_join(const JoinSteps<S>& steps,
                                                                   EffectTarget<S> target,
                                                                   const vostrel_models::auth::User& user) {
  using vostrel_db::LiveStoreError;
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  // Two levels to test: the outer one says whether the read worked, the inner one whether the
  // channel exists.
  auto channel = co_await vostrel_db::channel::get_channel_by_id(server.pool, context.community_id, context.channel_id);
  if (!channel) co_return vostrel_common::fail(channel.error().text());
  if (!*channel) co_return Admission{Refused{"channel.not_found"}};
  // The optional is both the test and the answer: empty lets the join go on, otherwise its text
  // becomes the hangup reason unchanged.
  if (auto reason = vostrel_models::channels::channel_capability_close_reason((*channel)->capabilities, steps.capability)) {
    vostrel_common::log::warn(steps.join_target, fmt::format("join {0} denied: channel lacks {0} capability", S::kKind),
                              {{"connection_id", id}, {"channel_id", context.channel_id.to_base62()}});
    co_return Admission{Refused{std::string(*reason)}};
  }

  const std::string user_ref = user.user_ref().to_at_string();
  // One instant serves as the join date and as the base of the participation's expiry, and it
  // stays the same when the loop below tries again.
  const auto now = vostrel_common::now_utc();
  using Store = typename S::SessionStore;
  // Its own flags start cleared; restore_flags sets them on a moved participation.
  typename Store::UserParticipant record;
  record.user_ref = user_ref;
  record.username = user.username;
  record.home_server = user.home_server;
  record.date_joined = now;
  record.connection_id = id;
  // The session can close between taking it and joining it (its last member leaving): take a new one.
  std::expected<vostrel_db::live_session::ChannelSession, LiveStoreError> session;
  std::expected<vostrel_db::live_session::ParticipantJoin, LiveStoreError> joined;
  // At most three rounds. If the session is gone at attempts 0 and 1, each goes round for another
  // session; attempt 2 leaves the loop whatever it got, and the test after the loop handles its
  // error. A failure other than SessionNotFound leaves at once, since a new session would not cure
  // it.
  for (int attempt = 0;; ++attempt) {
    session = co_await Store::create_or_get_session_for_channel_with_status(server.pool, context.channel_id,
                                                                            context.community_id, *server.instance_id);
    if (!session) {
      vostrel_common::log::error(steps.join_target, "create_or_get_session_for_channel",
                                 {{"connection_id", id}, {"error", session.error().text()}});
      co_return Admission{Refused{fmt::format("{}.unavailable", S::kKind)}};
    }
    // The record is reused between rounds and only its session changes, so this must be set again
    // before each participant_add.
    record.session_id = session->session_id;
    joined = co_await Store::participant_add(server.pool, record, vostrel_db::live_user::ttl_expires_on(now),
                                             *server.instance_id);
    if (joined || attempt == 2 || !joined.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound)) break;
  }
  const std::string join_failed = fmt::format("{}.join_failed", S::kKind);
  if (!joined) {
    vostrel_common::log::error(steps.join_target, "participant_add",
                               {{"connection_id", id}, {"error", joined.error().text()}});
    co_return Admission{Refused{join_failed}};
  }
  // A ParticipantJoin that tests true means that an earlier participation of the user was moved to
  // this connection. Its flags are put right before the connection is registered and before anyone
  // hears of the join; a failure refuses the join, so that nobody is announced with another
  // connection's flags.
  if (*joined) {
    auto reset = co_await steps.restore_flags(target, session->session_id, user_ref);
    if (!reset) {
      vostrel_common::log::error(steps.join_target, "participant_add",
                                 {{"connection_id", id}, {"error", reset.error().text()}});
      co_return Admission{Refused{join_failed}};
    }
  }

  const bool live = co_await register_joined_connection(server, user, user_ref, id, steps.live_kind,
                                                        session->session_id, steps.join_target, S::kKind);
  if (!live) co_return Admission{Refused{join_failed}};

  const std::string session_text = session->session_id.to_hyphenated();
  // The values go by position and the first four are all text, so swapping two of them would still
  // compile.
  ParticipantContext participant{user_ref,
                                 user.username,
                                 user.home_server,
                                 server.config.auth.server_domain,
                                 session->session_id,
                                 context.community_id,
                                 context.channel_id};
  // Comes before the in-process session is joined: if a cell fails, the connection is not added to
  // the list that notices are fanned out to.
  auto held = hold_joined(target, session_text, std::move(participant));
  if (!held) co_return std::unexpected(std::move(held.error()));
  // If the registry knows no member under this id, a default MediaMember is entered and the join
  // still succeeds.
  target.state.session = server.sessions->join_or_get_session(
      session_text, id, server.registry->member(id).value_or(vostrel_common::MediaMember{}));
  // The earlier participation is moved out last, after the test that decides on restore_flags has
  // used it.
  co_return Admission{Admitted{session->created, session->replaced_expired, session->session_id, std::move(*joined)}};
}

}  // namespace join_detail

// Joins the connection's channel session as `user`; a refusal hangs up. An error only for what
// no refusal covers (the database read of the channel, the connection's cells, a bus or broker
// failure).
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> join_channel_session(const JoinSteps<S>& steps,
                                                                          EffectTarget<S> target,
                                                                          vostrel_models::auth::User user) {
  namespace proto = vostrel_models::proto;
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  auto admission = co_await join_detail::try_join(steps, target, user);
  if (!admission) co_return std::unexpected(admission.error());
  if (auto* refused = std::get_if<join_detail::Refused>(&*admission)) {
    // Logged here because try_join returns this reason silently; it has already logged a lacking
    // capability and the session store's errors itself.
    if (refused->reason == "channel.not_found") {
      vostrel_common::log::warn(steps.join_target, "channel not found",
                                {{"connection_id", id},
                                 {"community_id", context.community_id.to_base62()},
                                 {"channel_id", context.channel_id.to_base62()}});
    }
    // The result is that of the hangup effects, so a refused join can still return success. A
    // caller that must know whether the user joined has to look at the state's session_id.
    co_return co_await apply_effects<S>(hangup_effects<S>(refused->reason), target);
  }
  auto& admitted = std::get<join_detail::Admitted>(*admission);
  const std::string session_text = admitted.session_id.to_hyphenated();
  const std::string community = context.community_id.to_base62();
  const std::string channel = context.channel_id.to_base62();
  const std::string& domain = server.config.auth.server_domain;
  const proto::UserRef user_ref{user.username, user.home_server};

  // Collected in the order in which the changes took place. With both flags set the list is
  // closed, created, joined; a join to a running session publishes joined alone.
  ConnectionEffects<S> events;
  if (admitted.replaced_expired) {
    // The channel's expired session ended unannounced; its row made room for this one.
    const ParticipantContext ended{.community_home_server = domain,
                                   .community_id = context.community_id,
                                   .channel_id = context.channel_id};
    events.push_back({typename ConnectionEffect<S>::PublishChannelEvent{community, channel, S::closed_event(ended)}});
  }
  if (admitted.created) {
    vostrel_common::log::info(steps.join_target, fmt::format("created {} session", S::kKind),
                              {{"connection_id", id}, {"session_id", session_text}});
    events.push_back({typename ConnectionEffect<S>::PublishChannelEvent{
        community, channel, S::created_event(domain, context.community_id, context.channel_id)}});
  }
  events.push_back({typename ConnectionEffect<S>::PublishChannelEvent{
      community, channel, S::joined_event(domain, context.community_id, context.channel_id, user_ref)}});
  // A failure here ends the join early: the members get no notice, tell_joined does not run and no
  // close request goes out for the earlier connection.
  auto applied = co_await apply_effects<S>(std::move(events), target);
  if (!applied) co_return applied;

  if (target.state.session) {
    // The notice is encoded once and the shared bytes serve every receiver. The service's kLog
    // decides whether a full queue is worth a warning or only a debug line.
    fan_out_bytes(server, id, *target.state.session,
                  share(encode_envelope(S::join_notice(id, session_text, user_ref))), S::kLog.effects,
                  S::kLog.notice_queue_full_warns ? spdlog::level::warn : spdlog::level::debug);
  }
  auto told = co_await steps.tell_joined(target, admitted.session_id, session_text);
  if (!told) co_return told;
  // Last on purpose: the earlier connection is asked to close when the new one is recorded and
  // announced, so the user's membership has passed over by then.
  co_return co_await close_previous_connection<S>(target, admitted.previous, session_text, steps.join_target,
                                                  &S::SessionStore::publish_close_connection);
}

// The client's credential checked for the channel's permission to connect, then the join; a
// joined connection is told so and marked authenticated.
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> authenticate_and_join(
    const JoinSteps<S>& steps, const vostrel_models::proto::AuthenticateRequest& request,
    EffectTarget<S> target) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  vostrel_common::log::info(steps.auth_target, "Received authentication request", {{"connection_id", id}});
  // Three outcomes: an error ends the call, a user without the permission is hung up with the
  // denied code, and a permitted user goes on to the join.
  auto admission = co_await check_channel_permission(server, request, context.session_uri, context.community_id,
                                                     context.channel_id, steps.permission, "connect");
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  const auto& user = admission->user;
  if (!admission->permitted) {
    vostrel_common::log::warn(steps.auth_target,
                              fmt::format("join {} denied: missing {}:connect permission", S::kKind, steps.permission_name),
                              {{"connection_id", id},
                               {"user_ref", admission->user_ref},
                               {"community_id", context.community_id.to_base62()},
                               {"channel_id", context.channel_id.to_base62()}});
    co_return co_await apply_effects<S>(hangup_effects<S>("permission.denied", kPermissionDeniedCode), target);
  }

  // The join receives its own copy of the user; the reference stays good for the lines below
  // because admission lives in this coroutine's frame.
  auto joined = co_await join_channel_session(steps, target, user);
  if (!joined) co_return joined;
  // An empty session_id after a successful result means that the join was refused and the hangup
  // applied. Without this return, a refused connection would be sent join_success and marked
  // authenticated. The test relies on session_id being empty when the request comes in.
  if (target.state.session_id.empty()) co_return vostrel_common::Result<void>{};
  ConnectionEffects<S> success;
  success.push_back({typename ConnectionEffect<S>::Send{S::join_success(id, target.state.session_id)}});
  auto sent = co_await apply_effects<S>(std::move(success), target);
  if (!sent) co_return sent;
  // Set after the success message has been applied, so a failed send leaves the connection
  // unauthenticated.
  target.state.authenticated = true;
  target.state.user_ref = vostrel_models::proto::UserRef{user.username, user.home_server};
  vostrel_common::log::info(steps.auth_target, "Authenticated", {{"connection_id", id}});
  co_return vostrel_common::Result<void>{};
}

}  // namespace vostrel_media
