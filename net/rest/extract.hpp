#pragma once
// Typed extractors: what a handler reads from its request, failing with the framework failure
// that the envelope maps. A handler reads, in this order, its authentication, path, query and
// body; `extract` runs extractors in the given order, refuses at compile time any other order,
// and stops at the first failure.

#include <boost/json/value.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "net/http/message.hpp"
#include "net/rest/error.hpp"
#include "net/rest/multipart.hpp"

namespace vostrel_net::rest {

enum class Stage { auth = 0, path = 1, query = 2, body = 3 };

// Raw text of a path parameter as it appears in the path (not percent-decoded).
Outcome<std::string> path_param(const http::Request& request, std::string_view name);
// Percent-decoded value of a query parameter ("+" is a space); absent when not given. A broken
// escape or a NUL character in the value fails with 400.
Outcome<std::optional<std::string>> query_param(const http::Request& request, std::string_view name);
// The value of an API-key header of a security scheme; a missing header fails the scheme check.
Outcome<std::string> api_key_header(const http::Request& request, std::string_view header);
// The type/subtype of a Content-Type value, lower case, without its parameters.
std::string media_type_of(std::string_view value);
// Whether a media type is JSON: application/json or any type whose subtype ends in "+json".
bool is_json_media_type(std::string_view content_type);
// The body as JSON: 415 unless the content type is JSON, 400 with the parser's reason.
Outcome<boost::json::value> json_body(const http::Request& request);


// Converts parameter text to T: text, integers, booleans ("true", "false"). The reason on failure.
template <class T>
std::expected<T, std::string> parse_text(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("expected `true` or `false`"));
  } else {
    static_assert(std::is_integral_v<T>, "no text conversion for this parameter type");
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number out of range"));
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(std::string("invalid digit found in string"));
    }
    return value;
  }
}

template <class T>
Outcome<T> path_param_as(const http::Request& request, std::string_view name) {
  auto raw = path_param(request, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = parse_text<T>(*raw);
  if (!value) return std::unexpected(parse_path_param_failure(name, value.error()));
  return std::move(*value);
}

template <class T>
Outcome<std::optional<T>> query_param_as(const http::Request& request, std::string_view name) {
  auto raw = query_param(request, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<T>{};
  auto value = parse_text<T>(**raw);
  if (!value) return std::unexpected(parse_param_failure(name, value.error()));
  return std::optional<T>(std::move(*value));
}

// A JSON body read into T by `read` (const boost::json::value&) -> std::expected<T, std::string>;
// a reading failure is an invalid payload with that reason.
template <class T, class Read>
Outcome<T> json_body_as(const http::Request& request, Read read) {
  auto value = json_body(request);
  if (!value) return std::unexpected(std::move(value.error()));
  std::expected<T, std::string> typed = read(*value);
  if (!typed) return std::unexpected(payload_failure(std::move(typed.error())));
  return std::move(*typed);
}

// One extractor of a stage: `fn` (const Request&) -> Outcome<T>.
template <Stage S, class Fn>
struct Step {
  static constexpr Stage stage = S;
  Fn fn;
};
template <Stage S, class Fn>
Step<S, Fn> step(Fn fn) {
  return Step<S, Fn>{std::move(fn)};
}

namespace detail {
// Spaces and tabs off both ends: a header value's optional whitespace.
std::string_view trim_ows(std::string_view text);

template <class... Steps>
constexpr bool ordered() {
  Stage stages[] = {Steps::stage..., Stage::body};
  for (std::size_t i = 0; i + 1 < sizeof...(Steps); ++i) {
    if (stages[i] > stages[i + 1]) return false;
  }
  return true;
}
template <class S>
using step_value_t = typename std::invoke_result_t<decltype(S::fn), const http::Request&>::value_type;
}  // namespace detail

namespace detail {
// Runs the steps one after another; the first failure ends the run.
template <class First, class... Rest>
Outcome<std::tuple<step_value_t<First>, step_value_t<Rest>...>> run_steps(const http::Request& request,
                                                                          const First& first,
                                                                          const Rest&... rest) {
  auto head = first.fn(request);
  if (!head) return std::unexpected(std::move(head.error()));
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<step_value_t<First>>(std::move(*head));
  } else {
    auto tail = run_steps(request, rest...);
    if (!tail) return std::unexpected(std::move(tail.error()));
    return std::tuple_cat(std::tuple<step_value_t<First>>(std::move(*head)), std::move(*tail));
  }
}
}  // namespace detail

template <class... Steps>
Outcome<std::tuple<detail::step_value_t<Steps>...>> extract(const http::Request& request, Steps... steps) {
  static_assert(sizeof...(Steps) > 0, "nothing to extract");
  static_assert(detail::ordered<Steps...>(), "extractors run in the order auth, path, query, body");
  return detail::run_steps(request, steps...);
}

}  // namespace vostrel_net::rest
