/*
 * Builds validation failures, collects them under property keys and writes them out as one report.
 * Both forms of add and the three merges end in the same append, so failures under a key stay in
 * the order they arrived. Merging adds a path prefix to the keys, which is how failures of nested
 * objects and list elements keep their place.
 */
#include "models/validation.hpp"

#include <fmt/format.h>

namespace vostrel_models::validation {


std::string ValidationError::text() const {
  // A given message is the whole text; code and parameters are then left out.
  if (message) return *message;
  std::string out = "Validation error: " + code + " [";
  bool first = true;
  for (const Param& param : params) {
    if (!first) out += ", ";
    first = false;
    out += param.name;
    out += ": ";
    // A number is written bare and a string goes through quoted(), so 64 and "64" stay distinct in
    // the text.
    if (const auto* number = std::get_if<std::int64_t>(&param.value)) {
      out += fmt::format("{}", *number);
    } else {
      out += quoted(std::get<std::string>(param.value));
    }
  }
  out += "]";
  return out;
}

ValidationError ValidationError::with_message(std::string code, std::string message) {
  return ValidationError{std::move(code), std::move(message), {}};
}

ValidationError ValidationError::with_params(std::string code, std::vector<Param> params) {
  return ValidationError{std::move(code), std::nullopt, std::move(params)};
}

ValidationError ValidationError::length(std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                                        std::string value) {
  std::vector<Param> params;
  // Only the bounds that are set become parameters, while the value is added in every case and
  // comes last.
  if (min) params.push_back(Param{"min", *min});
  if (max) params.push_back(Param{"max", *max});
  params.push_back(Param{"value", std::move(value)});
  return with_params("length", std::move(params));
}

void ValidationErrors::add(std::string_view key, ValidationError error) {
  // Looks up by view first, so a key string is built only when the key is new.
  auto it = by_key_.find(key);
  if (it == by_key_.end()) it = by_key_.emplace(std::string(key), std::vector<ValidationError>{}).first;
  it->second.push_back(std::move(error));
}

void ValidationErrors::add(std::string_view key, std::string code, std::string message) {
  add(key, ValidationError::with_message(std::move(code), std::move(message)));
}

// Takes the other set by value, so its failures can be moved out without touching the caller's
// copy.
void ValidationErrors::merge_prefixed(const std::string& prefix, ValidationErrors other) {
  for (auto& [key, errors] : other.by_key_) {
    for (auto& error : errors) add(prefix + key, std::move(error));
  }
}

void ValidationErrors::merge(ValidationErrors other) { merge_prefixed({}, std::move(other)); }

void ValidationErrors::merge_nested(std::string_view property, ValidationErrors nested) {
  merge_prefixed(fmt::format("{}.", property), std::move(nested));
}

void ValidationErrors::merge_indexed(std::string_view property, std::size_t index, ValidationErrors nested) {
  // Property "memberlist" with index 1 gives the prefix "memberlist[1].", so "username" is stored
  // as "memberlist[1].username".
  merge_prefixed(fmt::format("{}[{}].", property, index), std::move(nested));
}

const std::vector<ValidationError>* ValidationErrors::find(std::string_view key) const {
  auto it = by_key_.find(key);
  // Null means no failure under that key. The pointer refers into this set and must not outlive
  // it.
  return it == by_key_.end() ? nullptr : &it->second;
}

std::string ValidationErrors::report() const {
  std::string out;
  for (const auto& [key, errors] : by_key_) {
    // The line feed goes before every key but the first, so the report has none at its end and an
    // empty set gives an empty text.
    if (!out.empty()) out.push_back('\n');
    out += key;
    out += ": ";
    bool first = true;
    for (const auto& error : errors) {
      if (!first) out += ", ";
      first = false;
      out += error.text();
    }
  }
  return out;
}

}  // namespace vostrel_models::validation
