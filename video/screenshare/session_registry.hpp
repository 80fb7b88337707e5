#pragma once
// The screenshare sessions with a broadcaster or viewers on this process: each session's viewer
// connections (as the relay reaches them, on any worker) and the connection that broadcasts it
// here. Nothing of it is stored; the database knows the sessions of every instance, this registry
// only the connections of this one. Thread-safe; no operation waits, and the relay reads the
// viewers without a lock.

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

  // Snapshots.
  std::shared_ptr<const vostrel_common::MediaMembers> viewers() const { return viewers_.snapshot(); }
  std::vector<std::string> viewer_ids() const { return viewers_.ids(); }
  std::size_t viewer_count() const { return viewers_.size(); }
  // The connection that broadcasts the session here; empty while only viewers are here.
  std::string broadcaster_connection_id() const;

 private:
  friend class ScreenshareViewerRegistry;
  mutable std::mutex mutex_;  // orders changes; guards broadcaster_
  vostrel_common::MemberSet viewers_;
  std::string broadcaster_;
};

class ScreenshareViewerRegistry {
 public:
  // The session's state, made (no viewers, full budget) when absent. The broadcaster's join
  // names itself: the latest join of a broadcaster here is the one whose frames are relayed.
  std::shared_ptr<ViewerSessionState> ensure_session(const std::string& session_id,
                                                     const std::string& broadcaster_connection_id);
  // As ensure_session without a broadcaster, and the connection joins the viewers (`member`: how
  // the relay reaches it).
  std::shared_ptr<ViewerSessionState> join_viewer(const std::string& session_id, const std::string& connection_id,
                                                  vostrel_common::MediaMember member = {});
  // Removes the viewer. True when the session then has neither viewers nor a broadcaster here and
  // its entry was removed; the entry goes only while it is still empty, so a viewer that joins
  // meanwhile keeps it, and a broadcaster keeps it until its end_broadcast.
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
                                            vostrel_common::MediaMember* viewer, std::size_t& viewer_count);

  vostrel_common::ShardedMap<std::string, std::shared_ptr<ViewerSessionState>, vostrel_common::StringHash> sessions_;
};

}  // namespace vostrel_video::screenshare
