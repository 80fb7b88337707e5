/*
 * Checks which request bodies and peer answers the federation models accept, what their validation
 * reports, which base URL a peer gets, and how the models are written and described in a schema
 * registry. Parsing and validation are separate steps: port 0 lies in the range the parser names,
 * yet validate() refuses it. Most tests loop over a table that pairs an input with the exact text
 * expected. The schema test is the one that builds up state, since its later registrations go into
 * the registry filled at its start.
 */
#include "models/federation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/json_body.hpp"
#include "models/tests/parse_message.hpp"

using namespace vostrel_models::federation;

namespace {

using vostrel_models::testing::parse_message;

// The text is empty when validation found nothing, which is how the tables mark a valid case.
std::string report(const vostrel_models::validation::ValidationErrors& errors) { return errors.report(); }

}  // namespace

TEST(Federation, UpsertParsing) {
  // Absent and null both mean no value. The two bad integers fail differently: -1 is not a valid
  // unsigned integer, while 65536 is one but exceeds 65535. Text is not converted, so "443" is a
  // type error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "ok"},
      {R"({"port":null,"tlsKey":null,"defaultRole":null})", "ok"},
      {R"({"port":65535,"defaultRole":"1"})", "ok"},
      {R"({"port":65536})",
       R"(failed to parse "integer_uint16": Only integers from 0 to 65535 are accepted.)"
       R"( (occurred while parsing "UpsertFederatedServerRequest"))"},
      {R"({"port":-1})",
       R"(failed to parse "integer_uint16": invalid integer (occurred while parsing "UpsertFederatedServerRequest"))"},
      {R"({"port":"443"})",
       R"(Expected input type "integer_uint16", found "443". (occurred while parsing "UpsertFederatedServerRequest"))"},
      {R"({"defaultRole":""})",
       R"(failed to parse "string_uuid7_base62": UUID7 id must be non-empty base62)"
       R"( (occurred while parsing "UpsertFederatedServerRequest"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message<UpsertFederatedServerRequest>(json), message);
}

TEST(Federation, UpsertValidationStopsAtFirstFailure) {
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::string> tls_key;
    std::string report;
  };
  // The second row breaks both rules but reports just the port, because checking ends there. A
  // tlsKey of 4096 characters passes, while an empty one and one of 4097 share the same length
  // message.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {0, "", "port: port must be between 1 and 65535"},
      {65535, std::string(4096, 'k'), ""},
      {1, std::string(4097, 'k'), "tlsKey: tlsKey length invalid"},
      {1, "", "tlsKey: tlsKey length invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(UpsertFederatedServerRequest{c.port, c.tls_key, std::nullopt}.validate()), c.report);
  }
}

TEST(Federation, ActionsCompareExactly) {
  EXPECT_EQ(parse_message<FederatedServerInboundActionRequest>(R"({"action":"SUSPEND"})"), "ok");
  EXPECT_EQ(parse_message<FederatedServerOutboundActionRequest>(R"({"action":"SUSPEND"})"), "ok");
  // The second column is the offending value as JSON text, quotes included, and a missing action
  // shows as null. Neither case folding nor trimming is applied, so "federate" and " FEDERATE"
  // both fail.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"SUSPENDED"})", R"("SUSPENDED")"},
      {R"({"action":"federate"})", R"("federate")"},
      {R"({"action":" FEDERATE"})", R"(" FEDERATE")"},
      {R"({})", "null"},
  };
  for (const auto& [json, found] : cases) {
    EXPECT_EQ(parse_message<FederatedServerInboundActionRequest>(json),
              "Expected input type \"FederatedServerInboundAction\", found " + std::string(found) +
                  ". (occurred while parsing \"FederatedServerInboundActionRequest\")");
  }
}

TEST(Federation, DomainRules) {
  struct Case {
    std::string domain;
    std::string report;
  };
  // A length of 256 passes; adding "@" makes 257 and breaks two rules, whose messages are joined
  // under one key. The empty domain gets a message of its own and no other. A no-break space
  // counts as white space and 0x7F as a control character. Upper case, a port and a trailing dot
  // are allowed.
  const Case cases[] = {
      {"", "serverDomain: serverDomain must not be empty"},
      {std::string(256, 'a'), ""},
      {"Peer.Example:8443.", ""},
      {std::string(256, 'a') + "@",
       "serverDomain: serverDomain length invalid, serverDomain must be a hostname without '@'"},
      {"peer.example/evil", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer.example?x", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer.example#x", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer example", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer\texample", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer\u00a0example", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
      {"peer\x7f", "serverDomain: serverDomain must not contain '/', '?', '#', white space or control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(validate_federated_server_domain(c.domain)), c.report) << c.domain;

  // Case is lowered but the surrounding spaces remain, so callers cannot rely on this to trim.
  EXPECT_EQ(normalize_federated_server_domain(" Peer.EXAMPLE "), " peer.example ");
  // Lowering reaches beyond ASCII letters.
  EXPECT_EQ(normalize_federated_server_domain("ÄRGER.de"), "ärger.de");
  // U+0130 takes two bytes in UTF-8 and its lowered form three, so the result can be longer than
  // the input.
  EXPECT_EQ(normalize_federated_server_domain("İ"), "i\u0307");  // one character becomes two
}

TEST(Federation, BaseUrl) {
  struct Case {
    std::string_view domain;
    std::optional<std::uint16_t> port;
    std::string_view url;
  };
  const Case cases[] = {
      {"localhost", std::nullopt, "http://localhost"},
      {"localhost", 80, "http://localhost"},
      {"localhost", 443, "http://localhost:443"},
      {"127.0.0.1", 8443, "http://127.0.0.1:8443"},
      {"127.255.0.9", 80, "http://127.255.0.9"},
      // A domain that names its own port is a TLS peer such as an edge on localhost:8443.
      {"localhost:8080", std::nullopt, "https://localhost:8080"},
      {"localhost:8443", 8443, "https://localhost:8443:8443"},
      {"127.255.0.9:4000", std::nullopt, "http://127.255.0.9:4000"},
      {"127.0.0.1:80", std::nullopt, "http://127.0.0.1:80"},
      {"LOCALHOST", std::nullopt, "https://LOCALHOST"},
      {"peer.example", 443, "https://peer.example"},
      {"peer.example", std::nullopt, "https://peer.example"},
      {"peer.example", 8443, "https://peer.example:8443"},
      // Only a loopback literal is called in plain text; a name that merely begins like one is not.
      {"127.evil.example", std::nullopt, "https://127.evil.example"},
      {"127.0.0.1.evil.example", std::nullopt, "https://127.0.0.1.evil.example"},
      {"127.0.0.256", std::nullopt, "https://127.0.0.256"},
      {"127.0.0.01", std::nullopt, "https://127.0.0.01"},
      {"localhost.evil.example", std::nullopt, "https://localhost.evil.example"},
      {"localhost:80x", std::nullopt, "https://localhost:80x"},
  };
  for (const auto& c : cases) EXPECT_EQ(federation_base_url(c.domain, c.port), c.url) << c.domain;
}

TEST(Federation, PeerStatusAnswer) {
  const auto read = FederationStatusResponse::read_peer_answer;
  // This reader takes raw text, not a parsed value. Unknown members are skipped, and "5" is base62
  // for 5, held in the low word of the id.
  auto plain = read(R"({"state":"FEDERATED","defaultRole":"5","other":[1]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->state, FederatedServerInboundState::Federated);
  EXPECT_EQ(plain->default_role, vostrel_models::uuid7::Uuid7::from_u64_pair(0, 5));
  // The state may also come as an object whose single key names it and whose value is null. Member
  // order does not matter.
  auto wrapped = read(R"({"defaultRole":"0","state":{"SUSPENDED":null}})");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->state, FederatedServerInboundState::Suspended);

  // These cover a missing defaultRole, wrong case, a wrapped state whose value is not null, two
  // wrapped states, a repeated key, a bad id, an array, and text cut off before its closing brace.
  // The repeated key is refused rather than settled by its last value, and the cut-off text must
  // come back as a failure, not an exception.
  const std::string_view failures[] = {
      R"({"state":"FEDERATED"})",
      R"({"state":"federated","defaultRole":"1"})",
      R"({"state":{"PENDING":1},"defaultRole":"1"})",
      R"({"state":{"PENDING":null,"FEDERATED":null},"defaultRole":"1"})",
      R"({"state":"PENDING","state":"FEDERATED","defaultRole":"1"})",
      R"({"state":"PENDING","defaultRole":"not-base62"})",
      R"(["PENDING","1"])",
      R"({"state":"PENDING")",
  };
  for (auto json : failures) EXPECT_FALSE(read(json)) << json;
  // The error here is the bare reason, without the "failed to parse" prefix that body parsing
  // adds.
  EXPECT_EQ(read(R"({"state":"PENDING","defaultRole":""})").error(), "UUID7 id must be non-empty base62");
}

TEST(Federation, EventsAndWriting) {
  // A missing payload is no error and becomes JSON null, whereas a missing eventType fails, as the
  // check after it shows.
  auto event = FederationEventRequest::parse(boost::json::parse(R"({"eventType":"profile"})"));
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->payload.is_null());
  EXPECT_EQ(parse_message<FederationEventRequest>(R"({"payload":{}})"),
            R"(Expected input type "string", found null. (occurred while parsing "FederationEventRequest"))");

  // DateTime{} is the epoch, hence 1970 in the output. Members left out of this initializer, such
  // as port and tlsKey, must appear as null and not be dropped.
  FederatedServerDetail detail{.domain = "peer.example",
                               .inbound = {FederatedServerInboundState::Pending},
                               .outbound = {FederatedServerOutboundState::Validated},
                               .date_created = vostrel_models::DateTime{},
                               .date_updated = vostrel_models::DateTime{}};
  EXPECT_EQ(boost::json::serialize(to_json(detail)),
            R"({"dateCreated":"1970-01-01T00:00:00+00:00","dateUpdated":"1970-01-01T00:00:00+00:00",)"
            R"("defaultRole":null,"domain":"peer.example","inbound":{"state":"PENDING"},"jwksHash":null,)"
            R"("outbound":{"state":"VALIDATED"},"port":null,"tlsKey":null})");
  // The initializer goes by position: domain, port, name, description. The output is in key order
  // instead.
  EXPECT_EQ(boost::json::serialize(to_json(FederatedServerPublic{"p", 8443, "n", "d"})),
            R"({"description":"d","domain":"p","name":"n","port":8443})");
}

TEST(Federation, SchemaObjects) {
  namespace oa = vostrel_models::openapi;
  oa::SchemaRegistry registry;
  // Registering the list response must also bring in the types it refers to, down to the state
  // enumerations.
  FederatedServerListResponse::register_schema(registry);
  std::vector<std::string> names;
  for (const auto& [name, record] : registry.records()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FederatedServerDetail", "FederatedServerInbound",
                                             "FederatedServerInboundState", "FederatedServerListResponse",
                                             "FederatedServerOutbound", "FederatedServerOutboundState"}));
  const auto* detail = registry.find("FederatedServerDetail");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->title, "FederatedServerDetail");
  EXPECT_EQ(detail->description, "Admin detail view of a federated server.");
  std::vector<std::string> properties, nullable;
  for (const auto& [name, ref] : detail->properties) {
    properties.push_back(name);
    // The first test guards the second: inline_record is not dereferenced for a property that is a
    // reference.
    if (!ref.is_reference() && ref.inline_record->nullable) nullable.push_back(name);
  }
  // Schema properties keep their declared order, unlike the written body, whose keys are sorted.
  EXPECT_EQ(properties, (std::vector<std::string>{"domain", "port", "tlsKey", "defaultRole", "inbound", "outbound",
                                                  "jwksHash", "dateCreated", "dateUpdated"}));
  // The members the body writes as null when absent.
  EXPECT_EQ(nullable, (std::vector<std::string>{"port", "tlsKey", "defaultRole", "jwksHash"}));
  // Index 1 is port and index 4 is inbound in the list above, so a property inserted before them
  // shifts both checks.
  EXPECT_EQ(detail->properties.at(1).second.inline_record->format, "uint16");
  EXPECT_EQ(detail->properties.at(4).second.ref_name, "FederatedServerInbound");

  const auto* state = registry.find("FederatedServerOutboundState");
  EXPECT_FALSE(state->title);
  EXPECT_EQ(state->description, "Outbound advertised server state.");
  EXPECT_EQ(state->enum_values, (std::vector<std::string>{"UNVALIDATED", "VALIDATED", "SUSPENDED"}));

  UpsertFederatedServerRequest::register_schema(registry);
  FederationStatusResponse::register_schema(registry);
  FederationEventRequest::register_schema(registry);
  const auto* upsert = registry.find("UpsertFederatedServerRequest");
  // No member of this request is required, and its port is not marked nullable although the parser
  // accepts null for it. The detail record above, a written body, does carry the mark.
  EXPECT_TRUE(upsert->required.empty());
  EXPECT_FALSE(upsert->properties.at(0).second.inline_record->nullable);
  EXPECT_EQ(registry.find("FederationStatusResponse")->required, (std::vector<std::string>{"state", "defaultRole"}));
  const auto* event = registry.find("FederationEventRequest");
  // payload is listed as required even though parse fills in null when it is absent. Its empty
  // type leaves the schema open to any JSON value.
  EXPECT_EQ(event->required, (std::vector<std::string>{"eventType", "payload"}));
  EXPECT_TRUE(event->properties.at(1).second.inline_record->type.empty());
  EXPECT_FALSE(registry.error());
}
