// Arbitrary bytes as request bodies: parse, validate and write must never crash, and a parsed
// body's validation report must be printable.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/chat.hpp"
#include "models/community.hpp"
#include "models/direct_message.hpp"
#include "models/federation.hpp"
#include "models/json_body.hpp"
#include "models/read_cursor.hpp"
#include "models/role.hpp"

namespace {

// Whether T has a const validate() is settled at compile time, so a body without one is only
// parsed and the same call works for both kinds.
template <class T>
void parse_and_validate(const boost::json::value& value) {
  auto body = T::parse(value);
  if constexpr (requires(const T& t) { t.validate(); }) {
    // A failed parse leaves no body to validate. Building the report also runs the text output for
    // whichever rules failed.
    if (body) (void)body->validate().report();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Views the input without copying it or adding a terminator, so embedded zero bytes count as
  // text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vostrel_models::chat::attachment_from_stored(text);
  (void)vostrel_models::federation::FederationStatusResponse::read_peer_answer(text);
  (void)vostrel_models::federation::validate_federated_server_domain(text);
  (void)vostrel_models::federation::federation_base_url(
      vostrel_models::federation::normalize_federated_server_domain(text), 8443);

  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  // The calls above take raw text and run on every input; those below need a JSON value, so other
  // input ends here.
  if (ec) return 0;
  using namespace vostrel_models;
  parse_and_validate<auth::CreateServerRoleRequest>(value);
  parse_and_validate<auth::CreateCommunityRoleRequest>(value);
  parse_and_validate<chat::CreateDirectMessageRoomRequest>(value);
  parse_and_validate<chat::CreateChatMessageRequest>(value);
  parse_and_validate<community::UpdateCommunityRequest>(value);
  parse_and_validate<federation::UpsertFederatedServerRequest>(value);
  parse_and_validate<read_cursor::ChannelReadCursorBatchRequest>(value);
  return 0;
}
