#pragma once
// Value types of REST body fields that come from the common kit.

#include "common/time_text.hpp"
#include "common/uuid.hpp"

namespace vostrel_models {

// Date-time fields: UTC, microsecond precision; written as RFC 3339 with "+00:00".
using DateTime = vostrel_common::Timestamp;
// Plain UUIDs that are not Uuid7 ids (live session ids); written hyphenated, lower case.
using PlainUuid = vostrel_common::Uuid;

}  // namespace vostrel_models
