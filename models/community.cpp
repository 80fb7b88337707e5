/*
 * Maps the community bodies to JSON and back, describes them for the OpenAPI registry and checks
 * the two requests. Responses go one way, from struct through to_json; requests go the other, from
 * JSON through parse and then, as a separate call by the user of the struct, through validate. The
 * field tuples at the top decide what travels, and each body's functions share its tuple. Create
 * and update are distinct types but send their checks through one helper.
 */
#include "models/community.hpp"

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::community {

namespace jb = json_body;

namespace {

// Leaves out icon_url, and that omission is what keeps the stored marker out of both the JSON and
// the schema. Listing it here would expose it to clients. Any other new member must be added here
// before it shows up in responses.
constexpr auto kCommunityFields = std::tuple{jb::field("id", &Community::id),
                                             jb::field("name", &Community::name),
                                             jb::field("description", &Community::description),
                                             jb::field("isPrivate", &Community::is_private),
                                             jb::field("allowsJoinRequests", &Community::allows_join_requests),
                                             jb::field("owner", &Community::owner),
                                             jb::field("homeServer", &Community::home_server),
                                             jb::field("icon", &Community::icon)};
constexpr auto kRefFields =
    std::tuple{jb::field("id", &CommunityRef::id), jb::field("homeServer", &CommunityRef::home_server)};
constexpr auto kListFields = std::tuple{jb::field("communities", &CommunityListResponse::communities)};
// Has no icon key, unlike the update tuple, so a create body can't carry an icon into the request
// struct.
constexpr auto kCreateFields = std::tuple{jb::field("name", &CreateCommunityRequest::name),
                                          jb::field("description", &CreateCommunityRequest::description),
                                          jb::field("isPrivate", &CreateCommunityRequest::is_private),
                                          jb::field("allowsJoinRequests", &CreateCommunityRequest::allows_join_requests),
                                          jb::field("owner", &CreateCommunityRequest::owner)};
// Repeats the create keys because member pointers of CreateCommunityRequest can't be used on this
// type. A key meant for both requests has to be added to both tuples.
constexpr auto kUpdateFields = std::tuple{jb::field("name", &UpdateCommunityRequest::name),
                                          jb::field("description", &UpdateCommunityRequest::description),
                                          jb::field("isPrivate", &UpdateCommunityRequest::is_private),
                                          jb::field("allowsJoinRequests", &UpdateCommunityRequest::allows_join_requests),
                                          jb::field("owner", &UpdateCommunityRequest::owner),
                                          jb::field("icon", &UpdateCommunityRequest::icon)};

// Takes the two checked values instead of a body, so that both unrelated request types can call
// it. Both checks run even if the first fails: an empty name together with a bad owner is reported
// in one answer. Names of 1 and 256 characters pass, 0 and 257 fail. The owner's errors come back
// under its own member names and are moved below "owner".
validation::ValidationErrors validate_community_request(const std::string& name, const identity::UserRef& owner) {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "name", name, 1, 256);
  errors.merge_nested("owner", owner.validate());
  return errors;
}

}  // namespace

void Community::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::community::Community", kCommunityFields,
                             {.nullable_optionals = true});
}
boost::json::value to_json(const Community& body) { return jb::write_object(body, kCommunityFields); }

void CommunityRef::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::community::CommunityRef", kRefFields,
                             {.description = "Lightweight community reference for nested API objects."});
}
boost::json::value to_json(const CommunityRef& body) { return jb::write_object(body, kRefFields); }

void CommunityListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::community::CommunityListResponse", kListFields,
      {.description = "Response body for `GET /api/v1/communities` and `GET /api/v1/search/communities`."});
}
boost::json::value to_json(const CommunityListResponse& body) { return jb::write_object(body, kListFields); }

void CreateCommunityRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::community::CreateCommunityRequest",
                             kCreateFields, {.description = "Body for `POST /api/v1/communities`."});
}
// Success means the JSON had the right shape, not that the values are within limits; the name
// length and the owner rules wait for validate.
jb::ParseResult<CreateCommunityRequest> CreateCommunityRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateCommunityRequest>(value, schema_name, kCreateFields);
}
// description has no limit here, so a text of any length passes this step.
validation::ValidationErrors CreateCommunityRequest::validate() const {
  return validate_community_request(name, owner);
}

void UpdateCommunityRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::community::UpdateCommunityRequest",
                             kUpdateFields,
                             {.description = "Body for `PUT /api/v1/communities/{communityId}`."});
}
jb::ParseResult<UpdateCommunityRequest> UpdateCommunityRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateCommunityRequest>(value, schema_name, kUpdateFields);
}
// Looks at name and owner alone. A passing result says nothing about icon, which must be checked
// before it is used as an image.
validation::ValidationErrors UpdateCommunityRequest::validate() const {
  return validate_community_request(name, owner);
}

}  // namespace vostrel_models::community
