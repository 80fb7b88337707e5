#pragma once
// The operation group of a community's channels under /api/v1/communities/{communityId}/channels
// (tag "Channels"): list, read, create, update, delete (channels.cpp), the profiles of the members
// who may see a channel, and the read-only views of its live voice, video and screenshare
// sessions (channels_live.cpp). Every operation runs behind the authentication middleware; the
// group value is built once and shared read-only by all requests.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "api/auth_context.hpp"
#include "api/group.hpp"
#include "storage/object_storage.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/channel.hpp"
#include "models/uuid7.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::channels {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;
using vostrel_models::channels::Channel;
using vostrel_models::channels::ChannelSessions;
using vostrel_models::uuid7::Uuid7;

inline constexpr std::string_view kTarget = "vostrel_api::api::channels";

// Who may see a channel: a member when the channel is public; otherwise whoever holds
// channel:view covering "<community>/<channel>", member or not.
bool channel_visible(const auth_middleware::AuthenticatedContext& context, const Uuid7& community_id,
                     const Channel& channel, bool is_member);

class ChannelsApi final : public group::TableGroup<ChannelsApi> {
 public:
  ChannelsApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
              vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Channels";
  static const std::vector<group::Route<ChannelsApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_storage::ObjectStorage& storage() const { return storage_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer channels_list(Self api, http::Request request);
  static Answer channels_create(Self api, http::Request request);
  static Answer channels_get(Self api, http::Request request);
  static Answer channels_update(Self api, http::Request request);
  static Answer channels_delete(Self api, http::Request request);
  static Answer channels_members(Self api, http::Request request);
  static Answer channels_voice_participants(Self api, http::Request request);
  static Answer channels_video_participants(Self api, http::Request request);
  static Answer channels_screenshare_broadcasts(Self api, http::Request request);
  static Answer channels_screenshare_broadcast(Self api, http::Request request);
  static Answer channels_screenshare_viewers(Self api, http::Request request);

  // The access gate of the channel views: the community and its channel must exist (404) and be
  // visible to the caller (403); store failures are 500.
  static boost::asio::awaitable<rest::Outcome<Channel>> require_channel_for_members_list(
      Self api, auth_middleware::AuthenticatedContext context, Uuid7 community_id, Uuid7 channel_id);
  // Authentication, both path ids and the access gate: how every read of one channel starts.
  struct ChannelView {
    Uuid7 community_id;
    Channel channel;
  };
  static boost::asio::awaitable<rest::Outcome<ChannelView>> open_channel_view(Self api, const http::Request& request);
  // The channel with its live sessions; a channel without capabilities reads no live table.
  static boost::asio::awaitable<rest::Outcome<Channel>> channel_with_sessions(Self api, Channel channel);
  // The live snapshot of one channel. A session or broadcast that ends between two reads is
  // read as absent.
  static boost::asio::awaitable<rest::Outcome<ChannelSessions>> load_channel_sessions(Self api, Channel channel);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_storage::ObjectStorage storage_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::channels
