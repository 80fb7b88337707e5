/*
 * Implements the length and e-mail checks that the request bodies call from validate. The length
 * checks add an error to the caller's list, while is_valid_email only answers yes or no and leaves
 * the reporting to its caller. An address is split at its last '@', the local part is matched
 * against a fixed character set, and the domain must be a host name or a bracketed IP address,
 * directly or after conversion to ASCII.
 */
#include "models/body_rules.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdlib>

#include "common/utf8.hpp"

namespace vostrel_models::body_rules {

std::size_t char_count(std::string_view text) { return vostrel_common::utf8::scalar_count(text); }

// Both bounds are inclusive, and an absent one is not tested. A failure copies the value into the
// error, so secrets must go through check_secret_length.
void check_length(validation::ValidationErrors& errors, std::string_view key, std::string_view value,
                  std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  // Made signed to match the type of the bounds and avoid a mixed-sign comparison.
  const auto count = static_cast<std::int64_t>(char_count(value));
  if ((min && count < *min) || (max && count > *max)) {
    errors.add(key, validation::ValidationError::length(min, max, std::string(value)));
  }
}

void check_secret_length(validation::ValidationErrors& errors, std::string_view key, std::string_view value,
                         std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  const auto count = static_cast<std::int64_t>(char_count(value));
  if ((min && count < *min) || (max && count > *max)) {
    std::vector<validation::Param> params;
    // Lists only the bounds that exist, so a rule without a minimum reports max alone.
    if (min) params.push_back({"min", *min});
    if (max) params.push_back({"max", *max});
    errors.add(key, validation::ValidationError::with_params("length", std::move(params)));
  }
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A dot is just another permitted character, so its position is not checked. '@' is not in the
// set.
bool is_local_part(std::string_view local) {
  constexpr std::string_view kSpecials = ".!#$%&'*+/=?^_`{|}~-";
  if (local.empty()) return false;
  for (char c : local) {
    if (!is_ascii_alnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Labels of 1 to 63 letters, digits and hyphens, neither beginning nor ending with a hyphen,
// joined by single dots.
bool is_host_name(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // A trailing dot leaves start at the end of the text, which gives an empty label, so "a." is
    // refused, as is "a..b". A single label such as "localhost" passes.
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_ascii_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_address_literal(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
  const std::string inner(domain.substr(1, domain.size() - 2));
  // 16 bytes hold an IPv6 address, the larger of the two results; only the return value is used.
  unsigned char buffer[16];
  return inet_pton(AF_INET, inner.c_str(), buffer) == 1 || inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
}

bool is_domain_part(std::string_view domain) { return is_host_name(domain) || is_address_literal(domain); }

}  // namespace

bool is_valid_email(std::string_view text) {
  // Splitting at the last '@' sends "a@b@c" to the local part "a@b", which is then refused for its
  // '@'.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // Allows 64 characters before the '@' and 255 after it.
  if (char_count(local) > 64 || char_count(domain) >= 256) return false;
  if (!is_local_part(local)) return false;
  if (is_domain_part(domain)) return true;
  // The C conversion below would stop at a NUL and judge only the text before it.
  if (domain.find('\0') != std::string_view::npos) return false;
  // An internationalised domain gets one more try in its ASCII form.
  const std::string input(domain);
  char* ascii = nullptr;
  // Example: "bücher.example" becomes "xn--bcher-kva.example", which then passes the host name
  // rule.
  if (idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
  // Judged before the free, since the check reads the buffer that the library allocated.
  const bool valid = is_domain_part(ascii);
  idn2_free(ascii);
  return valid;
}

}  // namespace vostrel_models::body_rules
