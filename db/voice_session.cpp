/*
 * Builds a voice participant from a result row, stopping at the first column that fails to read.
 */
#include "db/voice_session.hpp"

namespace vostrel_db {

std::expected<VoiceSessionKind::UserParticipant, PgError> VoiceSessionKind::row_to_user_participant(const Row& row) {
  auto head = live_session::read_participant_head(row);
  if (!head) return std::unexpected(head.error());
  auto muted = row.boolean("muted");
  if (!muted) return std::unexpected(muted.error());
  auto deafened = row.boolean("deafened");
  if (!deafened) return std::unexpected(deafened.error());
  auto connection_id = row.text("connection_id");
  if (!connection_id) return std::unexpected(connection_id.error());
  // Follows declaration order; muted and deafened are both bool, so swapping them would still
  // compile.
  return UserParticipant{std::move(*head), *muted, *deafened, std::move(*connection_id)};
}

}  // namespace vostrel_db
