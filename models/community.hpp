#pragma once
// REST bodies of communities.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::community {

struct Community {
  uuid7::Uuid7 id;
  std::string name;
  std::optional<std::string> description;
  bool is_private = false;
  bool allows_join_requests = false;
  identity::UserRef owner;
  std::string home_server;
  // A data URL built by the API layer from icon_url; written as null when absent.
  std::optional<std::string> icon;
  // The stored icon marker of the community store; never part of the JSON form.
  std::optional<std::string> icon_url;

  static constexpr std::string_view schema_name = "Community";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const Community& body);

// A short reference to a community that other bodies nest.
struct CommunityRef {
  uuid7::Uuid7 id;
  std::string home_server;

  static constexpr std::string_view schema_name = "CommunityRef";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityRef& body);

struct CommunityListResponse {
  std::vector<Community> communities;

  static constexpr std::string_view schema_name = "CommunityListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityListResponse& body);

// Validation of both requests: name 1 to 256 characters; owner by the user-reference rules,
// filed under owner.username and owner.home_server.
struct CreateCommunityRequest {
  std::string name;
  std::optional<std::string> description;
  bool is_private = false;
  bool allows_join_requests = false;
  identity::UserRef owner;

  static constexpr std::string_view schema_name = "CreateCommunityRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateCommunityRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

struct UpdateCommunityRequest {
  std::string name;
  std::optional<std::string> description;
  bool is_private = false;
  bool allows_join_requests = false;
  identity::UserRef owner;
  std::optional<std::string> icon;  // a new icon image as text; checked by the Communities API

  static constexpr std::string_view schema_name = "UpdateCommunityRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateCommunityRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

}  // namespace vostrel_models::community
