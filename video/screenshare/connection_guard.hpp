#pragma once
// The end of a screenshare connection, beside the shared guard of media connections (which takes
// it out of the connection registry and starts the clean-up task below). ViewerRegistryGuard is
// what a joined connection holds in the viewer registry: when it goes, a viewer leaves the viewer
// set, and a broadcaster that still broadcasts its session here tells the viewers here that the
// broadcast is over and has them hang up with "session.leave".

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "events/producer.hpp"
#include "media/connection_registry.hpp"
#include "video/screenshare/participant.hpp"
#include "video/screenshare/session_registry.hpp"

namespace vostrel_video::screenshare {

class ViewerRegistryGuard {
 public:
  ViewerRegistryGuard(std::string connection_id, ScreenshareParticipantContext participant,
                      std::shared_ptr<ScreenshareViewerRegistry> viewers,
                      std::shared_ptr<vostrel_media::ConnectionRegistry> registry)
      : connection_id_(std::move(connection_id)),
        participant_(std::move(participant)),
        viewers_(std::move(viewers)),
        registry_(std::move(registry)) {}
  ViewerRegistryGuard(ViewerRegistryGuard&& other) noexcept = default;
  ViewerRegistryGuard& operator=(ViewerRegistryGuard&&) = delete;
  ~ViewerRegistryGuard();

 private:
  std::string connection_id_;
  ScreenshareParticipantContext participant_;
  std::shared_ptr<ScreenshareViewerRegistry> viewers_;  // null once moved from
  std::shared_ptr<vostrel_media::ConnectionRegistry> registry_;
};

// The database and event side of a joined screenshare connection's end. Only what this
// connection holds is removed: a broadcast that a newer connection of the broadcaster took over
// goes on, with its viewers and without a Closed event.
boost::asio::awaitable<void> clean_up_screenshare_connection(ScreenshareParticipantContext participant,
                                                             std::string connection_id, vostrel_db::PoolPtr pool,
                                                             vostrel_events::ChannelEventsProducer producer);

}  // namespace vostrel_video::screenshare
