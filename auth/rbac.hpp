#pragma once
// Permission matching: whether a list of grants covers a required permission. Pure functions;
// safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/auth.hpp"
#include "models/uuid7.hpp"

namespace vostrel_auth::rbac {

using vostrel_models::auth::dedupe_permissions;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::uuid7::Uuid7;

// A standard UUID text (32 hex, hyphenated, braced, urn:uuid:) first, else a base62 Uuid7 text.
std::optional<Uuid7> parse_uuid_id_wire(std::string_view text);
// The base62 text of an id segment; none for "*" or for text that is no id.
std::optional<std::string> canonical_id_segment(std::string_view text);

bool path_segment_grant_covers(std::string_view required, std::string_view grant);
bool grant_covers_required(const Permission& grant, PermissionEntity entity, std::string_view action,
                           std::string_view instance);
// True when some grant, walked in order, covers the required permission.
bool permission_satisfied(PermissionEntity entity, std::string_view action, std::string_view instance,
                          std::span<const Permission> grants);

// "<community base62>/<channel base62>".
std::string channel_path_instance_ids(const Uuid7& community_id, const Uuid7& channel_id);
bool channel_view_granted_by_permissions(const Uuid7& community_id, const Uuid7& channel_id,
                                         std::span<const Permission> grants);
bool channel_family_permission_satisfied_ids(PermissionEntity entity, std::string_view action,
                                             const Uuid7& community_id, const Uuid7& channel_id,
                                             std::span<const Permission> grants);

}  // namespace vostrel_auth::rbac
