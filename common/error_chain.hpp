#pragma once
// The error value in which start-up and connection failures travel: an outermost message
// followed by its causes, outermost first. Plain value type; copy freely.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel_common {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) : messages_{std::move(message)} {}

  // Makes `label` the outermost message; the previous chain becomes its causes.
  ErrorChain& context(std::string label) & {
    messages_.insert(messages_.begin(), std::move(label));
    return *this;
  }
  ErrorChain&& context(std::string label) && { return std::move(context(std::move(label))); }

  const std::string& message() const { return messages_.front(); }
  // Causes in chain order: the outermost message's direct cause first.
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }
  const std::vector<std::string>& messages() const { return messages_; }

  // The report written to standard error when a process ends with this chain:
  // "Error: <outermost>", and when there are causes a blank line, "Caused by:" and one
  // line per cause (indented by four, or numbered in a field of five when several).
  std::string report() const;

  friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Result = std::expected<T, ErrorChain>;

// Attaches a context label to a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string_view label) {
  if (!result) result.error().context(std::string(label));
  return result;
}

inline std::unexpected<ErrorChain> fail(std::string message) {
  return std::unexpected(ErrorChain(std::move(message)));
}

}  // namespace vostrel_common
