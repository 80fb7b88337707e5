#pragma once
// What every operation group needs to read its body and write its answer. Pure functions.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_chain.hpp"
#include "models/uuid7.hpp"
#include "net/http/message.hpp"
#include "net/rest/error.hpp"
#include "net/rest/extract.hpp"

namespace vostrel_api::reply {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// 200 (or `status`) with the value written compactly as JSON.
http::Response json(const boost::json::value& body, unsigned status = 200);
// The same answer for a body already written as JSON text.
http::Response json_text(std::string body, unsigned status = 200);
// 200 without a body.
http::Response empty();

// The 422 validation failure for the first text value of `body` (in document order) that holds
// a NUL character, filed under its property path ("name", "items[2].label"); none when no text
// does. PostgreSQL refuses such text, so it must never get that far.
std::optional<rest::Failure> nul_text_failure(const boost::json::value& body);

// The request body read as the body type T (T::parse) without screening its text: for a caller
// that refuses NUL characters in its own way. 415 for a content type that is not JSON, 400
// "vostrel.request.invalid_payload" with the parser's message.
template <class T>
rest::Outcome<T> unscreened_body_as(const http::Request& request) {
  return rest::json_body_as<T>(request, [](const boost::json::value& value) -> std::expected<T, std::string> {
    auto parsed = T::parse(value);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
  });
}

// A path parameter holding an id in base62 text; a text that is no id is the framework's
// path-parameter failure (400 "vostrel.request.parse_path_param").
rest::Outcome<vostrel_models::uuid7::Uuid7> id_path_param(const http::Request& request, std::string_view name);
// The same, then any text value holding a NUL character is refused with 422 (nul_text_failure).
// Validation is the caller's.
template <class T>
rest::Outcome<T> body_as(const http::Request& request) {
  auto value = rest::json_body(request);
  if (!value) return std::unexpected(std::move(value.error()));
  auto parsed = T::parse(*value);
  if (!parsed) return std::unexpected(rest::payload_failure(std::move(parsed.error().message)));
  if (auto nul = nul_text_failure(*value)) return std::unexpected(std::move(*nul));
  return std::move(*parsed);
}

// The 500 envelope, logging nothing: for a caller that logged the cause, or for a state that
// needs no line of its own.
rest::Failure internal_failure();
// Logs "<label>: <error>" at ERROR under `target` and gives the 500 envelope; the cause never
// reaches the client.
rest::Failure internal_error(std::string_view target, std::string_view label, std::string_view error);

// Logs "<label>: <error>" at WARN and gives 503 "vostrel.request.error": the database could
// not serve the request now; the answer's Retry-After tells the client when to try again.
rest::Failure unavailable(std::string_view target, std::string_view label, std::string_view error);

// A store's failure: unavailable() when the database was busy, slow or gone, else
// internal_error().
template <class E>
rest::Failure database_failure(std::string_view target, std::string_view label, const E& error) {
  if (error.unavailable) return unavailable(target, label, error.text());
  return internal_error(target, label, error.text());
}

// The same for a write: a statement that may have been stored all the same (its answer never
// came) is a 500, so that no client follows a Retry-After into writing it twice.
template <class E>
rest::Failure write_failure(std::string_view target, std::string_view label, const E& error) {
  if (error.unavailable && !error.maybe_written()) return unavailable(target, label, error.text());
  return internal_error(target, label, error.text());
}

}  // namespace vostrel_api::reply
