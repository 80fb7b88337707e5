#pragma once
// Rules shared by the REST bodies' validation; included by models/*.cpp only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/validation.hpp"

namespace vostrel_models::body_rules {

// Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);

// The length rule without a message of its own, counted in characters: files
// ValidationError::length(min, max, value) under `key` when the count is outside [min, max].
void check_length(validation::ValidationErrors& errors, std::string_view key, std::string_view value,
                  std::optional<std::int64_t> min, std::optional<std::int64_t> max);

// The same rule for a secret (a password): the failure carries min and max, never the value.
void check_secret_length(validation::ValidationErrors& errors, std::string_view key, std::string_view value,
                         std::optional<std::int64_t> min, std::optional<std::int64_t> max);

// The e-mail rule (code "email", parameter `value`), as declarative validation applies it.
bool is_valid_email(std::string_view text);

}  // namespace vostrel_models::body_rules
