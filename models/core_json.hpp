#pragma once
// JSON forms of the shared model types UserRef, UserProfile and Permission (their parse and
// schema hooks are members declared with the types), the Uuid7 parameter reader and the stored
// form of permission lists. Light: Boost.JSON only forward-declared. The codecs of Uuid7,
// date-times and plain UUIDs are in models/json_body.hpp.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/auth.hpp"
#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"

namespace vostrel_models::json_body {
// A path or query parameter holding a Uuid7: the base62 reader with the custom parse message
// of "string_uuid7_base62".
ParseResult<uuid7::Uuid7> read_uuid7_param(std::string_view text);
}  // namespace vostrel_models::json_body

namespace vostrel_models::identity {
// {"homeServer": ..., "username": ...}
boost::json::value to_json(const UserRef& ref);
// user, description, status and avatar (null when absent); avatar_url is never written.
boost::json::value to_json(const UserProfile& profile);
}  // namespace vostrel_models::identity

namespace vostrel_models::auth {
// {"action": ..., "entity": ..., "instance": ...}
boost::json::value to_json(const Permission& permission);

// Stored form of a role's permission list: a JSON array of {entity, action, instance} objects.
// Reading ignores other keys; an unknown entity name or a missing or non-text property fails
// the whole list, with a description.
std::string permissions_to_stored(std::span<const Permission> permissions);
std::expected<std::vector<Permission>, std::string> permissions_from_stored(std::string_view json_text);
}  // namespace vostrel_models::auth
