#pragma once
// The JSON error envelope of the REST API, every code and fixed sentence it uses, the failure
// value that extractors, routes and handlers return, and its translation into the envelope.
// Pure functions and plain values; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http/message.hpp"

namespace vostrel_net::rest {

// Error codes: the status is fixed per code except for `request_error` and `validation_failed`.
namespace codes {
inline constexpr std::string_view bad_request = "vostrel.request.bad_request";
inline constexpr std::string_view invalid_payload = "vostrel.request.invalid_payload";
inline constexpr std::string_view parse_param = "vostrel.request.parse_param";
inline constexpr std::string_view parse_path_param = "vostrel.request.parse_path_param";
inline constexpr std::string_view unsupported_media_type = "vostrel.request.unsupported_media_type";
inline constexpr std::string_view method_not_allowed = "vostrel.request.method_not_allowed";
inline constexpr std::string_view request_error = "vostrel.request.error";
inline constexpr std::string_view validation_failed = "vostrel.validation.failed";
inline constexpr std::string_view user_ref_invalid = "vostrel.user_ref.invalid";
inline constexpr std::string_view chat_cursor_invalid = "vostrel.chat.cursor.invalid";
inline constexpr std::string_view chat_limit_invalid = "vostrel.chat.limit.invalid";
inline constexpr std::string_view profile_avatar_invalid = "vostrel.profile.avatar.invalid";
inline constexpr std::string_view community_icon_invalid = "vostrel.community.icon.invalid";
inline constexpr std::string_view auth_unauthorized = "vostrel.auth.unauthorized";
inline constexpr std::string_view auth_forbidden = "vostrel.auth.forbidden";
inline constexpr std::string_view cors_forbidden = "vostrel.cors.forbidden";
inline constexpr std::string_view resource_not_found = "vostrel.resource.not_found";
inline constexpr std::string_view resource_conflict = "vostrel.resource.conflict";
inline constexpr std::string_view server_internal_error = "vostrel.server.internal_error";
inline constexpr std::string_view upstream_bad_gateway = "vostrel.upstream.bad_gateway";
}  // namespace codes

// Fixed sentences. Templates with "{}" are filled with fmt.
namespace messages {
// Framework failures.
inline constexpr std::string_view parse_param = "failed to parse parameter `{}`: {}";
inline constexpr std::string_view parse_path_param = "failed to parse path `{}`: {}";
inline constexpr std::string_view invalid_path_params = "Invalid path parameters.";
inline constexpr std::string_view unsupported_media_type =
    "the `Content-Type` requested by the client is not supported: {}";
inline constexpr std::string_view missing_content_type =
    "the client request does not include the `Content-Type` header";
inline constexpr std::string_view method_not_allowed = "This HTTP method is not allowed for this path.";
inline constexpr std::string_view internal_error = "An internal error occurred.";
inline constexpr std::string_view request_failed = "An error occurred processing this request.";
inline constexpr std::string_view authorization_error = "authorization error";
inline constexpr std::string_view cors_origin = "request-origin not allowed";
inline constexpr std::string_view cors_method = "request-method not allowed";
inline constexpr std::string_view cors_headers = "request-headers not allowed";
inline constexpr std::string_view multipart = "parse multipart error: {}";
inline constexpr std::string_view not_found = "The requested resource was not found.";
// Operations.
inline constexpr std::string_view user_ref_format = "Invalid user reference format.";
inline constexpr std::string_view user_ref_encoding = "Invalid user reference encoding.";
inline constexpr std::string_view chat_cursor = "Invalid chat messages cursor.";
inline constexpr std::string_view chat_limit = "Message page limit is out of allowed range.";
inline constexpr std::string_view forbidden = "You do not have permission for this operation.";
inline constexpr std::string_view token_required = "A valid Bearer or DPoP access token is required.";
inline constexpr std::string_view bearer_invalid = "Invalid or expired Bearer token.";
inline constexpr std::string_view dpop_proof_required_for_token =
    "A DPoP proof header is required for DPoP access tokens.";
inline constexpr std::string_view dpop_token_invalid = "Invalid or expired DPoP access token.";
inline constexpr std::string_view auth_context_missing = "Authentication context is missing.";
inline constexpr std::string_view credentials_invalid = "Invalid username or password.";
inline constexpr std::string_view refresh_token_invalid = "Invalid or expired refresh token.";
inline constexpr std::string_view dpop_proof_required = "A DPoP proof header is required.";
inline constexpr std::string_view dpop_proof_invalid = "Invalid DPoP proof.";
inline constexpr std::string_view access_token_invalid = "Invalid or expired access token.";
inline constexpr std::string_view server_token_required = "A valid server bearer token is required.";
inline constexpr std::string_view user_not_found = "The requested user was not found.";
inline constexpr std::string_view user_profile_not_found = "The requested user profile was not found.";
inline constexpr std::string_view server_role_not_found = "The requested server role was not found.";
inline constexpr std::string_view server_role_or_user_not_found = "The server role or user was not found.";
inline constexpr std::string_view channel_not_found = "The requested channel was not found.";
inline constexpr std::string_view dm_room_not_found = "The requested direct message room was not found.";
inline constexpr std::string_view federated_server_not_found =
    "The requested federated server was not found.";
inline constexpr std::string_view federation_record_missing = "No federation record exists for this server.";
inline constexpr std::string_view federation_inactive = "Federation is not active for this server.";
inline constexpr std::string_view conflict = "This operation conflicts with existing data.";
inline constexpr std::string_view server_role_name_taken = "A server role with this name already exists.";
inline constexpr std::string_view user_identity_taken = "A user with this identity already exists.";
inline constexpr std::string_view attachment_size = "Invalid attachment size.";
inline constexpr std::string_view message_text_empty = "Message text cannot be empty.";
inline constexpr std::string_view dm_room_too_large =
    "Direct message rooms support at most 25 users including the owner.";
inline constexpr std::string_view message_not_in_channel =
    "The specified message was not found in this channel.";
inline constexpr std::string_view message_not_in_room = "The specified message was not found in this room.";
inline constexpr std::string_view default_role_undeletable = "The default community role cannot be deleted.";
inline constexpr std::string_view default_role_missing = "The specified default role does not exist.";
inline constexpr std::string_view settings_empty = "At least one setting field must be provided.";
inline constexpr std::string_view avatar_empty = "Avatar field must not be empty when provided.";
inline constexpr std::string_view icon_empty = "Icon field must not be empty when provided.";
inline constexpr std::string_view federate_local = "Cannot federate with the local server domain.";
inline constexpr std::string_view server_domain_invalid = "The server domain is invalid.";
inline constexpr std::string_view default_role_required =
    "A default role must be set before inbound federation can be activated.";
inline constexpr std::string_view federation_event_unsupported = "Unsupported federation event type.";
inline constexpr std::string_view profile_event_user_missing =
    "UserProfileUpdated payload must include user.";
inline constexpr std::string_view event_user_invalid = "Invalid user in event payload: {}";
inline constexpr std::string_view recruitment_pending =
    "A pending request or invite already exists for this user and community.";
inline constexpr std::string_view recruitment_state =
    "The request or invite cannot be updated in its current state.";
inline constexpr std::string_view recruitment_state_value = "State must be ACCEPTED or REJECTED.";
inline constexpr std::string_view join_requests_closed = "This community does not accept join requests.";
inline constexpr std::string_view already_member_self = "You are already a member of this community.";
inline constexpr std::string_view already_member_other = "That user is already a member of this community.";
inline constexpr std::string_view oidc_discovery_failed =
    "Failed to discover the remote server's OIDC configuration.";
inline constexpr std::string_view federation_validation_failed =
    "Failed to validate federation with the remote server.";
}  // namespace messages

// The envelope: members written in this order, compact, content type "application/json".
struct ErrorResponse {
  std::uint16_t status = 500;
  std::string code;
  std::string message;

  // Copies `code`; a borrowed message is copied, a built one is moved in.
  static ErrorResponse make(std::uint16_t status, std::string_view code, std::string_view message) {
    return ErrorResponse{status, std::string(code), std::string(message)};
  }
  static ErrorResponse make(std::uint16_t status, std::string_view code, std::string&& message) {
    return ErrorResponse{status, std::string(code), std::move(message)};
  }
  static ErrorResponse make(std::uint16_t status, std::string_view code, const char* message) {
    return make(status, code, std::string_view(message));
  }
  std::string to_json() const;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// What kind of failure a request met; decides its envelope.
enum class FailureKind {
  api,                     // the program's own failure carrying an envelope
  payload,                 // body that does not parse or does not fit the body type
  parse_param,             // query, header or cookie parameter
  parse_path_param,        // typed path parameter
  unsupported_media_type,  // refused or missing content type
  security_scheme,         // declared security scheme not present in the request
  cors,                    // refused by the CORS layer
  multipart,               // multipart body that does not parse
  not_found,               // no route for the path
  method_not_allowed,      // route exists, not for this method
  path_params,             // the router's own path-parameter extraction
  other,                   // anything else, with its own status
};

// A failed request. `text` is its display text: the reason, or the whole message for `api`.
struct Failure {
  FailureKind kind = FailureKind::other;
  unsigned status = 500;
  std::string text;
  std::string name;                       // parameter name where there is one
  std::optional<ErrorResponse> envelope;  // kind `api`
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The usual way the program's own code fails a request.
Failure api_error(std::uint16_t status, std::string_view code, std::string&& message);
inline Failure api_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return api_error(status, code, std::string(message));
}
inline Failure api_error(std::uint16_t status, std::string_view code, const char* message) {
  return api_error(status, code, std::string(message));
}
// Failed declarative validation of a body: 422 "vostrel.validation.failed" with the report.
Failure validation_error(std::string report);

Failure payload_failure(std::string reason);
Failure parse_param_failure(std::string_view name, std::string_view reason);
Failure parse_path_param_failure(std::string_view name, std::string_view reason);
// `offered` absent: the request carried no content type.
Failure media_type_failure(std::optional<std::string_view> offered);
Failure security_scheme_failure();
Failure cors_failure(std::string_view refusal);  // one of the messages::cors_* texts
Failure multipart_failure(std::string_view reason);
Failure not_found_failure();
Failure method_not_allowed_failure();
Failure path_params_failure();
Failure other_failure(unsigned status, std::string text);

// The response for an envelope: its status (500 when outside 100-999), "application/json"; a
// 503 also carries "Retry-After: 1".
http::Response envelope_response(const ErrorResponse& envelope);

// Translates any failure into its envelope response; unmapped ones are logged at ERROR.
http::Response map_framework_error_to_envelope_response(Failure failure);

// The answer to a request the front end refused before it reached a route (`refused_status`):
// the generic envelope. The refusal is the client's doing (an unsupported coding, 501, included)
// unless the server lacked room (503), so it is logged at INFO, or WARN for 503, with what was
// refused.
http::Response refusal_response(const http::Request& refused);

}  // namespace vostrel_net::rest
