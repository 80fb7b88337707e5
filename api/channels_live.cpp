// What is live in a channel: the snapshot embedded in channel answers and the five read-only
// views of voice and video participants and screenshare broadcasts and viewers. Live rows expire
// on their own, so a session or broadcast that ends between two reads of one answer is read as
// absent rather than failing the answer.
#include "api/channels.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "db/screenshare_session.hpp"
#include "db/video_session.hpp"
#include "db/voice_session.hpp"
#include "models/live_session.hpp"

namespace vostrel_api::channels {

namespace m = vostrel_models;
using voice = vostrel_db::voice_session;
using video = vostrel_db::video_session;
namespace screenshare = vostrel_db::screenshare_session;

namespace {

// Must equal the {userRef} placeholder in the paths of the two per-broadcaster routes.
constexpr std::string_view kUserRefParam = "userRef";

// The to_rest overloads turn store rows into answer models by position, so the order of values
// must follow the field order of the model. Here muted comes before deafened; exchanging two
// neighbours of the same type would still compile and give wrong answers.
m::channels::VoiceParticipant to_rest(voice::UserParticipant p) {
  return {std::move(p.user_ref), p.session_id,    std::move(p.username),     std::move(p.home_server),
          p.date_joined,         p.muted,         p.deafened,               std::move(p.connection_id)};
}
// The order differs from the voice version: connection_id comes before camera_enabled here, while
// voice puts it after its two flags.
m::channels::VideoParticipant to_rest(video::UserParticipant p) {
  return {std::move(p.user_ref),  p.session_id,  std::move(p.username), std::move(p.home_server),
          p.date_joined,          std::move(p.connection_id), p.camera_enabled};
}
m::channels::ScreenshareBroadcast to_rest(screenshare::ScreenshareBroadcast b) {
  return {std::move(b.user_ref), b.session_id, std::move(b.username), std::move(b.home_server), b.date_started,
          std::move(b.connection_id)};
}
m::channels::ScreenshareViewer to_rest(screenshare::ScreenshareParticipant v) {
  return {std::move(v.user_ref), v.session_id, std::move(v.username), std::move(v.home_server), v.date_joined,
          std::move(v.connection_id)};
}
// Out appears only in the return type, so callers must name it; In is deduced and selects the
// to_rest overload. The rows are taken by value, which lets each one be moved from. No rows give
// an empty vector.
template <class Out, class In>
std::vector<Out> all_to_rest(std::vector<In> rows) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(to_rest(std::move(row)));
  return out;
}

// The participants of the channel's live voice session; empty when there is none or when it
// ended between the store's two reads.
boost::asio::awaitable<rest::Outcome<std::vector<m::channels::VoiceParticipant>>> voice_participants(
    vostrel_db::PoolPtr pool, Uuid7 channel_id) {
  auto read = voice::list_participants_for_channel(std::move(pool), channel_id);
  auto rows = co_await std::move(read);
  if (!rows) {
    // Only this error kind becomes an empty list. Other kinds stay failures, so a broken store is
    // not mistaken for a silent channel.
    if (rows.error().kind == vostrel_db::LiveStoreErrorKind::SessionNotFound)
      co_return std::vector<m::channels::VoiceParticipant>{};
    co_return std::unexpected(reply::database_failure(kTarget, "list_participants_for_channel", rows.error()));
  }
  co_return all_to_rest<m::channels::VoiceParticipant>(std::move(*rows));
}

// Follows the same rule as the voice version: a video session that is not found gives an empty
// list, other store errors give a failure. The label names video because the store function has
// the same name for both.
boost::asio::awaitable<rest::Outcome<std::vector<m::channels::VideoParticipant>>> video_participants(
    vostrel_db::PoolPtr pool, Uuid7 channel_id) {
  auto read = video::list_participants_for_channel(std::move(pool), channel_id);
  auto rows = co_await std::move(read);
  if (!rows) {
    if (rows.error().kind == vostrel_db::LiveStoreErrorKind::SessionNotFound)
      co_return std::vector<m::channels::VideoParticipant>{};
    co_return std::unexpected(reply::database_failure(kTarget, "list_video_participants_for_channel", rows.error()));
  }
  co_return all_to_rest<m::channels::VideoParticipant>(std::move(*rows));
}

// There is no not-found case to translate here: an error of any kind is reported as a database
// failure.
boost::asio::awaitable<rest::Outcome<std::vector<m::channels::ScreenshareBroadcast>>> broadcasts(
    vostrel_db::PoolPtr pool, Uuid7 channel_id) {
  auto read = screenshare::list_broadcasts_for_channel(std::move(pool), channel_id);
  auto rows = co_await std::move(read);
  if (!rows) co_return std::unexpected(reply::database_failure(kTarget, "list_broadcasts_for_channel", rows.error()));
  co_return all_to_rest<m::channels::ScreenshareBroadcast>(std::move(*rows));
}

// The viewers of one broadcast; none (not an error) when the broadcast is not live.
boost::asio::awaitable<rest::Outcome<std::optional<std::vector<m::channels::ScreenshareViewer>>>> viewers(
    vostrel_db::PoolPtr pool, Uuid7 channel_id, std::string broadcaster) {
  auto read = screenshare::list_viewers_for_broadcast(std::move(pool), channel_id, std::move(broadcaster));
  auto rows = co_await std::move(read);
  if (!rows) {
    // The empty optional keeps "not live" apart from "live with nobody watching", which is an
    // engaged optional holding an empty vector. The snapshot skips the former and the viewers view
    // answers it with 404.
    if (rows.error().kind == vostrel_db::LiveStoreErrorKind::BroadcastNotFound)
      co_return std::optional<std::vector<m::channels::ScreenshareViewer>>{};
    co_return std::unexpected(reply::database_failure(kTarget, "list_viewers_for_broadcast", rows.error()));
  }
  co_return all_to_rest<m::channels::ScreenshareViewer>(std::move(*rows));
}

// The `userRef` of the per-broadcaster views, looked at only once the gate has passed.
rest::Outcome<std::string> broadcaster_of(const http::Request& request) {
  // A missing parameter and one that does not parse both come back as errors. The parsed reference
  // is written out again in its at-string form, the form in which the store is asked.
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto ref = user_ref_path::user_ref_from_path_param(*raw);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return ref->to_at_string();
}

}  // namespace

// Reads voice, video and screenshares one after another, each with separate queries, so the result
// is not taken at a single instant. The first store failure ends the call and drops what was
// gathered so far.
boost::asio::awaitable<rest::Outcome<ChannelSessions>> ChannelsApi::load_channel_sessions(Self api, Channel channel) {
  ChannelSessions sessions;
  auto voice_id_read = voice::get_session_id_for_channel(api->pool(), channel.id);
  auto voice_id = co_await std::move(voice_id_read);
  if (!voice_id) co_return std::unexpected(reply::database_failure(kTarget, "get_voice_session_id_for_channel", voice_id.error()));
  auto voice_people = co_await voice_participants(api->pool(), channel.id);
  if (!voice_people) co_return std::unexpected(std::move(voice_people.error()));
  // The session id decides whether voice is set at all. Without an id the participants just read
  // are discarded, and the field keeps its initial state.
  if (*voice_id) sessions.voice = m::channels::ChannelVoiceSession{**voice_id, std::move(*voice_people)};

  auto video_id_read = video::get_session_id_for_channel(api->pool(), channel.id);
  auto video_id = co_await std::move(video_id_read);
  if (!video_id) co_return std::unexpected(reply::database_failure(kTarget, "get_video_session_id_for_channel", video_id.error()));
  auto video_people = co_await video_participants(api->pool(), channel.id);
  if (!video_people) co_return std::unexpected(std::move(video_people.error()));
  // Video is decided in the same way and independently of voice, so a channel can show either,
  // both or neither.
  if (*video_id) sessions.video = m::channels::ChannelVideoSession{**video_id, std::move(*video_people)};

  auto live = co_await broadcasts(api->pool(), channel.id);
  if (!live) co_return std::unexpected(std::move(live.error()));
  for (auto& broadcast : *live) {
    // One viewers read per broadcast: 3 broadcasts cost 3 further queries, and if one of them has
    // ended, 2 entries remain. user_ref is copied into the call because it is moved into the entry
    // afterwards.
    auto watching = co_await viewers(api->pool(), channel.id, broadcast.user_ref);
    if (!watching) co_return std::unexpected(std::move(watching.error()));
    if (!*watching) continue;  // ended since the broadcasts were read
    sessions.screenshares.push_back({std::move(broadcast.user_ref), broadcast.session_id, std::move(broadcast.username),
                                     std::move(broadcast.home_server), broadcast.date_started,
                                     std::move(broadcast.connection_id), std::move(**watching)});
  }
  co_return sessions;
}

// A channel without a live voice session answers with an empty participant list, not a 404; the
// gate's 404 concerns the community or channel itself.
ChannelsApi::Answer ChannelsApi::channels_voice_participants(Self api, http::Request request) {
  auto gate = co_await open_channel_view(api, request);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  auto people = co_await voice_participants(api->pool(), gate->channel.id);
  if (!people) co_return std::unexpected(std::move(people.error()));
  co_return reply::json(to_json(
      m::channels::ChannelVoiceParticipantsResponse{gate->community_id, gate->channel.id, std::move(*people)}));
}

// Takes the same path as the voice view, so no live video session also means an empty list.
ChannelsApi::Answer ChannelsApi::channels_video_participants(Self api, http::Request request) {
  auto gate = co_await open_channel_view(api, request);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  auto people = co_await video_participants(api->pool(), gate->channel.id);
  if (!people) co_return std::unexpected(std::move(people.error()));
  co_return reply::json(to_json(
      m::channels::ChannelVideoParticipantsResponse{gate->community_id, gate->channel.id, std::move(*people)}));
}

// Lists the broadcasts only. Their viewers are not queried here, unlike in the snapshot, so this
// view needs one live read.
ChannelsApi::Answer ChannelsApi::channels_screenshare_broadcasts(Self api, http::Request request) {
  auto gate = co_await open_channel_view(api, request);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  auto live = co_await broadcasts(api->pool(), gate->channel.id);
  if (!live) co_return std::unexpected(std::move(live.error()));
  co_return reply::json(to_json(
      m::channels::ChannelScreenshareBroadcastsResponse{gate->community_id, gate->channel.id, std::move(*live)}));
}

ChannelsApi::Answer ChannelsApi::channels_screenshare_broadcast(Self api, http::Request request) {
  auto gate = co_await open_channel_view(api, request);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  // Parsed after the gate, so a caller who may not see the channel gets the gate's refusal even
  // when userRef is malformed.
  auto broadcaster = broadcaster_of(request);
  if (!broadcaster) co_return std::unexpected(std::move(broadcaster.error()));
  auto read = screenshare::get_broadcast(api->pool(), gate->channel.id, std::move(*broadcaster));
  auto found = co_await std::move(read);
  if (!found) {
    // A broadcast that is not live is a 404 here because the caller asked for that one; other
    // store errors are reported as database failures.
    if (found.error().kind == vostrel_db::LiveStoreErrorKind::BroadcastNotFound)
      co_return std::unexpected(not_found());
    co_return std::unexpected(reply::database_failure(kTarget, "get_broadcast", found.error()));
  }
  co_return reply::json(to_json(to_rest(std::move(*found))));
}

ChannelsApi::Answer ChannelsApi::channels_screenshare_viewers(Self api, http::Request request) {
  auto gate = co_await open_channel_view(api, request);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  auto broadcaster = broadcaster_of(request);
  if (!broadcaster) co_return std::unexpected(std::move(broadcaster.error()));
  // The reference is copied into the query, not moved as in the single-broadcast view, because the
  // answer repeats it.
  auto watching = co_await viewers(api->pool(), gate->channel.id, *broadcaster);
  if (!watching) co_return std::unexpected(std::move(watching.error()));
  // Only a broadcast that is not live gives 404. One that is live with no viewers passes this test
  // and answers with an empty list.
  if (!*watching) co_return std::unexpected(not_found());
  co_return reply::json(to_json(m::channels::ChannelScreenshareViewersResponse{
      gate->community_id, gate->channel.id, std::move(*broadcaster), std::move(**watching)}));
}

}  // namespace vostrel_api::channels
