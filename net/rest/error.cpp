/*
 * Turns a failed request into the JSON answer the client receives. Small builders produce a
 * Failure with a kind, a status and a text, and map_framework_error_to_envelope_response later
 * chooses the code and message by kind. A request refused before routing has no Failure and goes
 * through refusal_response instead. Both paths end in envelope_response, which sets the status,
 * headers and body. The functions share no mutable state, so they need no call order beyond
 * building a failure before mapping it.
 */
#include "net/rest/error.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "common/log.hpp"

namespace vostrel_net::rest {

namespace {
constexpr int kRetryAfterSeconds = 1;

// The serializer adds the surrounding quotes and the escapes, so callers must not quote the result
// again.
std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// Leaves the envelope empty. Only api_error fills it; the other kinds get their code when the
// failure is mapped.
Failure make_failure(FailureKind kind, unsigned status, std::string text, std::string name = {}) {
  return Failure{kind, status, std::move(text), std::move(name), std::nullopt};
}

// Callers pass a literal status or one already through shown_status, so narrowing it to 16 bits
// loses nothing.
http::Response envelope_for(unsigned status, std::string_view code, std::string message) {
  return envelope_response(ErrorResponse::make(static_cast<std::uint16_t>(status), code, std::move(message)));
}

// 404 stays 404, while 0, 99 and 1000 all become 500.
unsigned shown_status(unsigned status) { return (status >= 100 && status <= 999) ? status : 500; }

// Neither sentence tells the client the cause; the callers log that before they come here.
http::Response generic_envelope(unsigned status) {
  return envelope_for(status, codes::request_error,
                      std::string(status == 500 ? messages::internal_error : messages::request_failed));
}
}  // namespace

std::string ErrorResponse::to_json() const {
  // Code and message go through json_string because a raw quote or newline in them would break the
  // hand-built object.
  return "{\"status\":" + std::to_string(status) + ",\"code\":" + json_string(code) +
         ",\"message\":" + json_string(message) + "}";
}

Failure api_error(std::uint16_t status, std::string_view code, std::string&& message) {
  auto envelope = ErrorResponse::make(status, code, std::move(message));
  unsigned shown = (status >= 100 && status <= 999) ? status : 500;
  // Braced initializers run left to right, so the message is copied into the text before the
  // envelope is moved from. Reversing the two would leave the text unspecified.
  return Failure{FailureKind::api, shown, envelope.message, {}, std::move(envelope)};
}

Failure validation_error(std::string report) {
  return api_error(422, codes::validation_failed, std::move(report));
}

Failure payload_failure(std::string reason) {
  return make_failure(FailureKind::payload, 400, std::move(reason));
}
Failure parse_param_failure(std::string_view name, std::string_view reason) {
  // With "limit" and "number out of range" the text reads: failed to parse parameter `limit`:
  // number out of range. fmt::runtime puts off the template check, so a template that needs more
  // arguments than it gets throws when the request fails, not at compile time.
  return make_failure(FailureKind::parse_param, 400,
                      fmt::format(fmt::runtime(messages::parse_param), name, reason), std::string(name));
}
Failure parse_path_param_failure(std::string_view name, std::string_view reason) {
  return make_failure(FailureKind::parse_path_param, 400,
                      fmt::format(fmt::runtime(messages::parse_path_param), name, reason), std::string(name));
}
Failure media_type_failure(std::optional<std::string_view> offered) {
  return make_failure(FailureKind::unsupported_media_type, 415,
                      offered ? fmt::format(fmt::runtime(messages::unsupported_media_type), *offered)
                              : std::string(messages::missing_content_type));
}
Failure security_scheme_failure() {
  return make_failure(FailureKind::security_scheme, 401, std::string(messages::authorization_error));
}
Failure cors_failure(std::string_view refusal) {
  return make_failure(FailureKind::cors, 403, std::string(refusal));
}
Failure multipart_failure(std::string_view reason) {
  return make_failure(FailureKind::multipart, 400, fmt::format(fmt::runtime(messages::multipart), reason));
}
Failure not_found_failure() {
  return make_failure(FailureKind::not_found, 404, std::string(messages::not_found));
}
Failure method_not_allowed_failure() {
  return make_failure(FailureKind::method_not_allowed, 405, std::string(messages::method_not_allowed));
}
Failure path_params_failure() {
  return make_failure(FailureKind::path_params, 400, std::string(messages::invalid_path_params));
}
// The text goes to the log when the failure is mapped; the client gets a generic sentence chosen
// by the status.
Failure other_failure(unsigned status, std::string text) {
  return make_failure(FailureKind::other, status, std::move(text));
}

http::Response envelope_response(const ErrorResponse& envelope) {
  http::Response res;
  res.status = (envelope.status >= 100 && envelope.status <= 999) ? envelope.status : 500;
  res.set_header("content-type", "application/json");
  // Every 503 of ours is a passing overload or outage.
  if (res.status == 503) res.set_header("retry-after", std::to_string(kRetryAfterSeconds));
  res.body = envelope.to_json();
  return res;
}

// Taken by value so that the text can be moved into the answer. The cases that return an
// envelope_for use their own literal status, not failure.status, so a status changed only in a
// builder would not reach the client.
http::Response map_framework_error_to_envelope_response(Failure failure) {
  switch (failure.kind) {
    case FailureKind::api:
      // An api failure without an envelope has no code to send, so it drops to the generic answer
      // below.
      if (failure.envelope) return envelope_response(*failure.envelope);
      break;
    case FailureKind::payload:
      return envelope_for(400, codes::invalid_payload, std::move(failure.text));
    case FailureKind::parse_param:
      return envelope_for(400, codes::parse_param, std::move(failure.text));
    case FailureKind::parse_path_param:
      return envelope_for(400, codes::parse_path_param, std::move(failure.text));
    case FailureKind::unsupported_media_type:
      return envelope_for(415, codes::unsupported_media_type, std::move(failure.text));
    case FailureKind::security_scheme:
      return envelope_for(401, codes::auth_unauthorized, std::string(messages::authorization_error));
    case FailureKind::cors:
      return envelope_for(403, codes::cors_forbidden, std::move(failure.text));
    case FailureKind::multipart:
      return envelope_for(400, codes::bad_request, std::move(failure.text));
    case FailureKind::not_found:
      return envelope_for(404, codes::resource_not_found, std::string(messages::not_found));
    case FailureKind::method_not_allowed:
      return envelope_for(405, codes::method_not_allowed, std::string(messages::method_not_allowed));
    case FailureKind::path_params:
      return envelope_for(400, codes::parse_path_param, std::string(messages::invalid_path_params));
    case FailureKind::other:
      break;
  }
  // Reached by kind other and by api without an envelope. A status of 418 is kept and gets the
  // general sentence; 0 becomes 500 and gets the internal-error one.
  unsigned status = shown_status(failure.status);
  const std::string status_text = fmt::format("{} {}", status, http::reason_phrase(status));
  vostrel_common::log::error("vostrel_api::api_error", "unmapped framework error answered with the generic envelope",
                             {{"error", failure.text}, {"status", status_text}});
  return generic_envelope(status);
}

http::Response refusal_response(const http::Request& refused) {
  // A refused_status outside 100 to 999 is logged and answered as 500, so the log and the response
  // agree.
  unsigned status = shown_status(refused.refused_status);
  const std::string status_text = fmt::format("{} {}", status, http::reason_phrase(status));
  vostrel_common::log::log(status == 503 ? spdlog::level::warn : spdlog::level::info, "vostrel_net::rest::request",
                           "request refused",
                           {{"remote_addr", refused.remote_addr},
                            {"method", refused.method},
                            {"uri", refused.target},
                            {"status", status_text},
                            {"reason", refused.refused_reason}});
  return generic_envelope(status);
}

}  // namespace vostrel_net::rest
