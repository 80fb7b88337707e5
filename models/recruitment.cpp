#include "models/recruitment.hpp"

#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::recruitment {

namespace jb = json_body;

namespace {

template <class T>
constexpr auto join_record_fields() {
  return std::tuple{jb::field("id", &T::id), jb::field("user", &T::user), jb::field("community", &T::community),
                    jb::field("state", &T::state), jb::field("dateExpires", &T::date_expires)};
}

constexpr auto kInviteListFields = std::tuple{jb::field("invites", &CommunityJoinInviteListResponse::invites)};
constexpr auto kRequestListFields = std::tuple{jb::field("requests", &CommunityJoinRequestListResponse::requests)};
constexpr auto kCreateInviteFields = std::tuple{jb::field("user", &CreateCommunityJoinInviteRequest::user)};
constexpr auto kUpdateFields = std::tuple{jb::field("state", &UpdateCommunityJoinRecruitmentRequest::state)};

}  // namespace

void CommunityJoinInvite::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::recruitment::CommunityJoinInvite",
                             join_record_fields<CommunityJoinInvite>());
}
boost::json::value to_json(const CommunityJoinInvite& body) {
  return jb::write_object(body, join_record_fields<CommunityJoinInvite>());
}

void CommunityJoinRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::recruitment::CommunityJoinRequest",
                             join_record_fields<CommunityJoinRequest>());
}
boost::json::value to_json(const CommunityJoinRequest& body) {
  return jb::write_object(body, join_record_fields<CommunityJoinRequest>());
}

void CommunityJoinInviteListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::recruitment::CommunityJoinInviteListResponse",
                             kInviteListFields);
}
boost::json::value to_json(const CommunityJoinInviteListResponse& body) {
  return jb::write_object(body, kInviteListFields);
}

void CommunityJoinRequestListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::recruitment::CommunityJoinRequestListResponse",
                             kRequestListFields);
}
boost::json::value to_json(const CommunityJoinRequestListResponse& body) {
  return jb::write_object(body, kRequestListFields);
}

void CreateCommunityJoinInviteRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::recruitment::CreateCommunityJoinInviteRequest",
      kCreateInviteFields,
      {.description = "Body for `POST /api/v1/communities/{communityId}/recruitment/invites`."});
}
jb::ParseResult<CreateCommunityJoinInviteRequest> CreateCommunityJoinInviteRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<CreateCommunityJoinInviteRequest>(value, schema_name, kCreateInviteFields);
}
validation::ValidationErrors CreateCommunityJoinInviteRequest::validate() const {
  validation::ValidationErrors errors;
  errors.merge_nested("user", user.validate());
  return errors;
}

void UpdateCommunityJoinRecruitmentRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::recruitment::UpdateCommunityJoinRecruitmentRequest",
      kUpdateFields, {.description = "Body for updating a join request or invite state."});
}
jb::ParseResult<UpdateCommunityJoinRecruitmentRequest> UpdateCommunityJoinRecruitmentRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<UpdateCommunityJoinRecruitmentRequest>(value, schema_name, kUpdateFields);
}

}  // namespace vostrel_models::recruitment
