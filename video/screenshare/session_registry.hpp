#pragma once
// The screenshare sessions with a broadcaster or viewers on this process: each session's viewer
// connections, the connection that broadcasts it here, and its byte budget (what the relay may
// queue for the session per second). Nothing of it is stored; the database knows the sessions
// of every instance, this registry only the connections of this one. Thread-safe; no operation
// waits, so the relay calls it on its packet path.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/media_session.hpp"
#include "common/sharded_map.hpp"

namespace vostrel_video::screenshare {

class ViewerSessionState {
 public:
  explicit ViewerSessionState(std::string id) : session_id(std::move(id)) {}
  const std::string session_id;
  vostrel_common::ByteBudget byte_budget;

  // Snapshots.
  std::vector<std::string> viewer_ids() const;
  std::size_t viewer_count() const;
  // The connection that broadcasts the session here; empty while only viewers are here.
  std::string broadcaster_connection_id() const;

 private:
  friend class ScreenshareViewerRegistry;
  mutable std::mutex mutex_;
  std::vector<std::string> viewers_;  // each id once
  std::string broadcaster_;
};

class ScreenshareViewerRegistry {
 public:
  // The session's state, made (no viewers, full budget) when absent. The broadcaster's join
  // names itself: the latest join of a broadcaster here is the one whose frames are relayed.
  std::shared_ptr<ViewerSessionState> ensure_session(const std::string& session_id,
                                                     const std::string& broadcaster_connection_id);
  // As ensure_session without a broadcaster, and the connection joins the viewers.
  std::shared_ptr<ViewerSessionState> join_viewer(const std::string& session_id, const std::string& connection_id);
  // Removes the viewer. True when the session then has no viewers and its entry was removed (or
  // was already gone); the entry goes only while it is still empty, so a viewer that joins
  // meanwhile keeps it.
  bool leave(const std::string& session_id, const std::string& connection_id);
  std::shared_ptr<ViewerSessionState> find(const std::string& session_id) const;
  // The broadcaster's end: while `broadcaster_connection_id` still broadcasts the session here,
  // removes the entry and returns its viewers; otherwise (taken over by a newer connection, or
  // gone) changes nothing and returns none.
  std::optional<std::vector<std::string>> end_broadcast(const std::string& session_id,
                                                        const std::string& broadcaster_connection_id);
  std::size_t session_count() const { return sessions_.size(); }

 private:
  std::shared_ptr<ViewerSessionState> entry(const std::string& session_id, const std::string* broadcaster,
                                            const std::string* viewer, std::size_t& viewer_count);

  vostrel_common::ShardedMap<std::string, std::shared_ptr<ViewerSessionState>, vostrel_common::StringHash> sessions_;
};

}  // namespace vostrel_video::screenshare
