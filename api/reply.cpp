/*
 * Builds the answers that handlers give: JSON or empty successes, and failures as `rest::Failure`
 * values for the caller to return. Nothing is kept between calls; the two logging helpers write
 * one line and then hand back an envelope with fixed text. The NUL check walks the parsed JSON
 * depth first and turns the path of the first hit into a validation failure.
 */
#include "api/reply.hpp"

#include <boost/json/serialize.hpp>
#include <string>

#include "common/log.hpp"
#include "models/validation.hpp"

namespace vostrel_api::reply {

http::Response json(const boost::json::value& body, unsigned status) {
  return json_text(boost::json::serialize(body), status);
}

http::Response json_text(std::string body, unsigned status) {
  http::Response response;
  response.status = status;
  response.set_header("content-type", std::string(json_content_type));
  response.body = std::move(body);
  return response;
}

http::Response empty() { return http::Response{}; }

rest::Outcome<vostrel_models::uuid7::Uuid7> id_path_param(const http::Request& request, std::string_view name) {
  auto raw = rest::path_param(request, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto id = vostrel_models::uuid7::Uuid7::parse_base62(*raw);
  // The parser's reason is filed under `name`, so the client learns which parameter was malformed.
  if (!id) return std::unexpected(rest::parse_path_param_failure(name, vostrel_models::uuid7::message(id.error())));
  return *id;
}

namespace {

// The path of the first text value under `value` that holds a NUL character, "" at the top.
std::optional<std::string> nul_text_path(const boost::json::value& value, const std::string& path) {
  // The path grows on the way down. With a NUL in the second label of
  // {"items":[{"label":"a"},{"label":"b"}]} it goes from "" to "items", "items[1]" and
  // "items[1].label"; the first hit ends the walk.
  switch (value.kind()) {
    case boost::json::kind::string:
      if (value.get_string().find('\0') != boost::json::string::npos) return path;
      return std::nullopt;
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto found = nul_text_path(array[i], path + "[" + std::to_string(i) + "]")) return found;
      }
      return std::nullopt;
    }
    case boost::json::kind::object:
      for (const auto& entry : value.get_object()) {
        std::string key(entry.key());
        if (auto found = nul_text_path(entry.value(), path.empty() ? key : path + "." + key)) return found;
      }
      return std::nullopt;
    // Numbers, booleans and null carry no text.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<rest::Failure> nul_text_failure(const boost::json::value& body) {
  auto path = nul_text_path(body, "");
  // Tests for presence, not emptiness: an empty path is still a hit, on a body that is itself a
  // string, and is reported as "body".
  if (!path) return std::nullopt;
  vostrel_models::validation::ValidationErrors errors;
  errors.add(path->empty() ? "body" : *path, "characters", "must not contain a NUL character");
  return rest::validation_error(errors.report());
}

rest::Failure internal_failure() {
  return rest::api_error(500, rest::codes::server_internal_error, rest::messages::internal_error);
}

rest::Failure internal_error(std::string_view target, std::string_view label, std::string_view error) {
  std::string message(label);
  message += ": ";
  message += error;
  vostrel_common::log::error(target, message);
  // The cause stays in the log line; the envelope has only the fixed message.
  return internal_failure();
}

rest::Failure unavailable(std::string_view target, std::string_view label, std::string_view error) {
  std::string message(label);
  message += ": ";
  message += error;
  vostrel_common::log::warn(target, message);
  return rest::api_error(503, rest::codes::request_error, rest::messages::request_failed);
}

}  // namespace vostrel_api::reply
