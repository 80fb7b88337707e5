/*
 * Maps each session id to a shared entry with the current broadcaster's connection id and the
 * viewers in this process. Whichever side joins first creates the entry. It is erased when the
 * broadcaster ends it, or when the last viewer leaves an entry without a broadcaster. Changes take
 * the shard's lock first and the entry's mutex inside it; code that took them the other way round
 * could deadlock. A caller still holding an erased entry keeps a valid object that the map no
 * longer knows.
 */
#include "video/screenshare/session_registry.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace vostrel_video::screenshare {

namespace {
constexpr std::string_view kSessionsTarget = "vostrel_video::screenshare::session_registry";
}  // namespace

// Returns a copy made under the lock, because a takeover can rewrite the string at the same time.
std::string ViewerSessionState::broadcaster_connection_id() const {
  std::lock_guard lock(mutex_);
  return broadcaster_;
}

// A null broadcaster or viewer leaves that side of the entry as it is. The viewer is moved from,
// and viewer_count is read under the same lock as the change, so it matches it.
std::shared_ptr<ViewerSessionState> ScreenshareViewerRegistry::entry(const std::string& session_id,
                                                                     const std::string* broadcaster,
                                                                     vostrel_common::MediaMember* viewer,
                                                                     std::size_t& viewer_count) {
  // Under the shard's lock, so that a leave emptying the entry either runs before (and a new
  // entry is made here) or sees this viewer.
  return sessions_.update(session_id, [&](auto& map) {
    // For a new id this inserts a null pointer, which the next line fills before anything uses it.
    auto& state = map[session_id];
    if (!state) state = std::make_shared<ViewerSessionState>(session_id);
    std::lock_guard lock(state->mutex_);
    if (broadcaster) state->broadcaster_ = *broadcaster;
    if (viewer) state->viewers_.add(std::move(*viewer));
    viewer_count = state->viewers_.size();
    return state;
  });
}

std::shared_ptr<ViewerSessionState> ScreenshareViewerRegistry::ensure_session(
    const std::string& session_id, const std::string& broadcaster_connection_id) {
  std::size_t count = 0;
  return entry(session_id, &broadcaster_connection_id, nullptr, count);
}

std::shared_ptr<ViewerSessionState> ScreenshareViewerRegistry::join_viewer(const std::string& session_id,
                                                                           const std::string& connection_id,
                                                                           vostrel_common::MediaMember member) {
  std::size_t count = 0;
  // Set here whatever the caller passed, so even a default member carries the id that leave later
  // removes.
  member.connection_id = connection_id;
  auto state = entry(session_id, nullptr, &member, count);
  vostrel_common::log::info(kSessionsTarget, "screenshare viewer joined",
                            {{"session_id", session_id},
                             {"connection_id", connection_id},
                             {"viewer_count", std::to_string(count)}});
  return state;
}

// True only when this call erased the entry. With two viewers and no broadcaster the first leave
// gives false and the second true; with a broadcaster present both give false.
bool ScreenshareViewerRegistry::leave(const std::string& session_id, const std::string& connection_id) {
  return sessions_.update(session_id, [&](auto& map) {
    auto it = map.find(session_id);
    if (it == map.end()) return false;
    {
      // The inner block releases the mutex before the erase, which may destroy the entry and the
      // mutex with it.
      std::lock_guard lock(it->second->mutex_);
      it->second->viewers_.remove(connection_id);
      // The broadcaster keeps the entry while it broadcasts: viewers come and go.
      if (it->second->viewers_.size() != 0 || !it->second->broadcaster_.empty()) return false;
    }
    map.erase(it);
    return true;
  });
}

std::shared_ptr<ViewerSessionState> ScreenshareViewerRegistry::find(const std::string& session_id) const {
  return sessions_.get(session_id).value_or(nullptr);
}

// Only the connection recorded as broadcaster can end the session. If B took over from A, A's late
// call gets nullopt and B's viewers stay. An empty list is different: the broadcast did end, with
// nobody watching here.
std::optional<std::vector<std::string>> ScreenshareViewerRegistry::end_broadcast(
    const std::string& session_id, const std::string& broadcaster_connection_id) {
  return sessions_.update(session_id, [&](auto& map) -> std::optional<std::vector<std::string>> {
    auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    std::vector<std::string> viewers;
    {
      std::lock_guard lock(it->second->mutex_);
      if (it->second->broadcaster_ != broadcaster_connection_id) return std::nullopt;
      viewers = it->second->viewers_.ids();
    }
    map.erase(it);
    return viewers;
  });
}

}  // namespace vostrel_video::screenshare
