#pragma once
// The search group under /api/v1/search (tag "Search"): users, communities and public profiles
// found by a ranked prefix match over their search columns, at most 25 of each. Nothing is
// written. Every operation runs behind the authentication middleware.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "api/auth_context.hpp"
#include "api/group.hpp"
#include "storage/object_storage.hpp"
#include "db/community.hpp"
#include "db/pool.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::search {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::search";
inline constexpr std::int64_t kResultLimit = 25;

// The private communities the caller's grants let it view: all of them with community:view:*,
// else those named by a community view grant. Public communities need no grant.
vostrel_db::community::CommunityVisibility community_visibility(
    const auth_middleware::AuthenticatedContext& context);

class SearchApi final : public group::TableGroup<SearchApi> {
 public:
  SearchApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage);

  static constexpr std::string_view tag = "Search";
  static const std::vector<group::Route<SearchApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_storage::ObjectStorage& storage() const { return storage_; }

  // Each reads the required `query` parameter (400 when absent). A query that keeps no search
  // term answers an empty list without touching the database.
  // Needs user:view:*, checked before the query is looked at.
  static Answer search_users(Self api, http::Request request);
  // Public communities and the private ones the caller may view, icons filled.
  static Answer search_communities(Self api, http::Request request);
  // Profiles with their online state, avatars filled.
  static Answer search_profiles(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_storage::ObjectStorage storage_;
};

}  // namespace vostrel_api::search
