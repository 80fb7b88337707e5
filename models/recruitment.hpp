#pragma once
// REST bodies of community recruitment: join invites, join requests and their decisions.

#include <string_view>
#include <vector>

#include "models/body_types.hpp"
#include "models/community.hpp"
#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::recruitment {

enum class CommunityJoinRecruitmentState { Pending, Accepted, Rejected };
constexpr json_body::EnumDescription<3> describe_enum(CommunityJoinRecruitmentState) {
  return {"CommunityJoinRecruitmentState",
          {"PENDING", "ACCEPTED", "REJECTED"},
          "Lifecycle state for a join request or invite."};
}

struct CommunityJoinInvite {
  uuid7::Uuid7 id;
  identity::UserRef user;
  community::CommunityRef community;
  CommunityJoinRecruitmentState state = CommunityJoinRecruitmentState::Pending;
  DateTime date_expires;

  static constexpr std::string_view schema_name = "CommunityJoinInvite";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityJoinInvite& body);

struct CommunityJoinRequest {
  uuid7::Uuid7 id;
  identity::UserRef user;
  community::CommunityRef community;
  CommunityJoinRecruitmentState state = CommunityJoinRecruitmentState::Pending;
  DateTime date_expires;

  static constexpr std::string_view schema_name = "CommunityJoinRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityJoinRequest& body);

struct CommunityJoinInviteListResponse {
  std::vector<CommunityJoinInvite> invites;

  static constexpr std::string_view schema_name = "CommunityJoinInviteListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityJoinInviteListResponse& body);

struct CommunityJoinRequestListResponse {
  std::vector<CommunityJoinRequest> requests;

  static constexpr std::string_view schema_name = "CommunityJoinRequestListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityJoinRequestListResponse& body);

struct CreateCommunityJoinInviteRequest {
  identity::UserRef user;

  static constexpr std::string_view schema_name = "CreateCommunityJoinInviteRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateCommunityJoinInviteRequest> parse(const boost::json::value& value);
  // The user-reference rules, filed under user.username and user.home_server.
  validation::ValidationErrors validate() const;
};

// All three states parse; the Recruitment API refuses PENDING itself.
struct UpdateCommunityJoinRecruitmentRequest {
  CommunityJoinRecruitmentState state = CommunityJoinRecruitmentState::Pending;

  static constexpr std::string_view schema_name = "UpdateCommunityJoinRecruitmentRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateCommunityJoinRecruitmentRequest> parse(const boost::json::value& value);
};

}  // namespace vostrel_models::recruitment
