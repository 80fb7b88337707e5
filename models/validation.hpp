#pragma once
// Validation failures of REST bodies: per property key a list of failures, nesting of the
// failures of nested bodies and list elements, merging, and the report text that the API core
// sends with "vostrel.validation.failed".
//
// Keys are the snake_case field names ("home_server"); a nested body's failures are filed under
// "prop.nested", a list element's under "prop[i].nested". A few hand-written checks file under a
// camelCase JSON name instead: keys are plain text, so they pass any key to add().
//
// Plain values; not synchronised (one body is validated by one task).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.hpp"

namespace vostrel_models::validation {

// A parameter value of a rule: a number, or a text (shown in quoted form).
using ParamValue = std::variant<std::int64_t, std::string>;

struct Param {
  std::string name;
  ParamValue value;

  friend bool operator==(const Param&, const Param&) = default;
};

// One failing rule.
struct ValidationError {
  std::string code;                    // "length", "email", "permission", ...
  std::optional<std::string> message;  // the rule's own message, if it has one
  std::vector<Param> params;           // in the order added

  // The text of this failure: the message when there is one, else
  // "Validation error: <code> [<name>: <value>, ...]" (texts quoted, numbers plain).
  std::string text() const;

  // A failure with its own message and no parameters.
  static ValidationError with_message(std::string code, std::string message);
  // A failure without message: shown with its code and parameters.
  static ValidationError with_params(std::string code, std::vector<Param> params);
  // The length rule without message: parameters min, max (each only when given) and value.
  static ValidationError length(std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                                std::string value);

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

class ValidationErrors {
 public:
  using Map = std::map<std::string, std::vector<ValidationError>, std::less<>>;

  // True when nothing failed.
  bool empty() const { return by_key_.empty(); }

  // Files one failure under a property key.
  void add(std::string_view key, ValidationError error);
  // Shorthand for add(key, ValidationError::with_message(code, message)).
  void add(std::string_view key, std::string code, std::string message);

  // Adds every failure of `other` under the same keys (failures of one key keep their order:
  // this object's first, then other's).
  void merge(ValidationErrors other);
  // Files every failure of a nested body under "<property>.<key>".
  void merge_nested(std::string_view property, ValidationErrors nested);
  // Files every failure of list element `index` under "<property>[<index>].<key>".
  void merge_indexed(std::string_view property, std::size_t index, ValidationErrors nested);

  // The failures of one key, or nullptr.
  const std::vector<ValidationError>* find(std::string_view key) const;
  // All failures by key (keys in ascending byte order).
  const Map& fields() const { return by_key_; }

  // One line per key: "<key>: " and the texts of its failures joined by ", "; lines joined by
  // "\n" (in ascending key order, though callers must not rely on an order). Empty when empty().
  std::string report() const;

  friend bool operator==(const ValidationErrors&, const ValidationErrors&) = default;

 private:
  void merge_prefixed(const std::string& prefix, ValidationErrors other);

  Map by_key_;
};

// A text in quoted form: double quotes, backslash escapes for '"', '\\' and control characters.
using vostrel_common::quoted;

}  // namespace vostrel_models::validation
