/*
 * Builds a video participant from a result row, stopping at the first column that fails to read.
 */
#include "db/video_session.hpp"

namespace vostrel_db {

std::expected<VideoSessionKind::UserParticipant, PgError> VideoSessionKind::row_to_user_participant(const Row& row) {
  auto head = live_session::read_participant_head(row);
  if (!head) return std::unexpected(head.error());
  auto connection_id = row.text("connection_id");
  if (!connection_id) return std::unexpected(connection_id.error());
  auto camera_enabled = row.boolean("camera_enabled");
  if (!camera_enabled) return std::unexpected(camera_enabled.error());
  // Aggregate order: the ParticipantHead base comes first, then the fields as declared.
  return UserParticipant{std::move(*head), std::move(*connection_id), *camera_enabled};
}

}  // namespace vostrel_db
