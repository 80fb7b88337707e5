#pragma once
// User references named by a REST path segment. Pure function; thread-safe.

#include <string_view>

#include "models/identity.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::user_ref_path {

// Percent-decodes the raw segment ("%XY" escapes only; other "%" and "+" stay), trims Unicode
// white space and splits at the "@". Refusals, in this order: 400 "vostrel.user_ref.invalid"
// "Invalid user reference encoding." (not UTF-8), 400 "Invalid user reference format." (no
// "@", an empty part, a second "@"), 422 "vostrel.validation.failed" (a part over 256 bytes).
vostrel_net::rest::Outcome<vostrel_models::identity::UserRef> user_ref_from_path_param(std::string_view raw);

}  // namespace vostrel_api::user_ref_path
