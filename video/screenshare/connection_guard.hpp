#pragma once
// The end of a screenshare connection. Dropping its guard takes the connection out of the
// registries at once; a broadcaster that still broadcasts its session here tells the viewers
// here that the broadcast is over and has them hang up with "session.leave". A connection that
// had joined then leaves a detached clean-up task: its live rows, its live connection, the
// presence change and the session event.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/once_cell.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "video/connection_registry.hpp"
#include "video/screenshare/participant.hpp"
#include "video/screenshare/session_registry.hpp"

namespace vostrel_video::screenshare {

class ScreenshareConnectionGuard {
 public:
  ScreenshareConnectionGuard(std::string connection_id, std::shared_ptr<ConnectionRegistry> registry,
                             std::shared_ptr<ScreenshareViewerRegistry> viewers,
                             std::shared_ptr<vostrel_common::OnceCell<std::string>> session_id_cell,
                             vostrel_db::PoolPtr pool,
                             std::shared_ptr<vostrel_common::OnceCell<ScreenshareParticipantContext>> participant_cell,
                             vostrel_events::ChannelEventsProducer producer, bool is_broadcaster,
                             boost::asio::any_io_executor executor);
  ~ScreenshareConnectionGuard();
  ScreenshareConnectionGuard(const ScreenshareConnectionGuard&) = delete;
  ScreenshareConnectionGuard& operator=(const ScreenshareConnectionGuard&) = delete;

 private:
  std::string connection_id_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<ScreenshareViewerRegistry> viewers_;
  std::shared_ptr<vostrel_common::OnceCell<std::string>> session_id_cell_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<vostrel_common::OnceCell<ScreenshareParticipantContext>> participant_cell_;
  vostrel_events::ChannelEventsProducer producer_;
  bool is_broadcaster_;
  boost::asio::any_io_executor executor_;
};

// The database and event side of a joined screenshare connection's end. Only what this
// connection holds is removed: a broadcast that a newer connection of the broadcaster took over
// goes on, with its viewers and without a Closed event.
boost::asio::awaitable<void> clean_up_screenshare_connection(ScreenshareParticipantContext participant,
                                                             std::string connection_id, vostrel_db::PoolPtr pool,
                                                             vostrel_events::ChannelEventsProducer producer,
                                                             bool is_broadcaster);

}  // namespace vostrel_video::screenshare
