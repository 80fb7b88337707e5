#pragma once
// Join requests and join invites. `CommunityRecruitmentApi` (tag "Communities") is the
// community's side under /api/v1/communities/{communityId}/recruitment: filing a request, and
// the holders of the recruitment grant listing, reading and deciding requests and creating,
// listing, reading and deleting invites. `UserRecruitmentApi` (tag "Users") is the user's side
// under /api/v1/users/me/recruitment: their own invites (read, accept, reject) and requests
// (read, withdraw). Accepting makes the user a member in the same transaction; every change is
// published as a community member event after it committed.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/group.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_api::recruitment {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::recruitment";

// What both groups hold.
class RecruitmentBase {
 public:
  RecruitmentBase(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer)
      : pool_(std::move(pool)), producer_(std::move(producer)) {}
  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_events::ChannelEventsProducer producer_;
};

class CommunityRecruitmentApi final : public group::TableGroup<CommunityRecruitmentApi>, public RecruitmentBase {
 public:
  using RecruitmentBase::RecruitmentBase;
  static constexpr std::string_view tag = "Communities";
  static const std::vector<group::Route<CommunityRecruitmentApi>>& routes();

  static Answer requests_create(Self api, http::Request request);
  static Answer requests_list(Self api, http::Request request);
  static Answer requests_get(Self api, http::Request request);
  static Answer requests_update(Self api, http::Request request);
  static Answer invites_list(Self api, http::Request request);
  static Answer invites_create(Self api, http::Request request);
  static Answer invites_get(Self api, http::Request request);
  static Answer invites_delete(Self api, http::Request request);
};

class UserRecruitmentApi final : public group::TableGroup<UserRecruitmentApi>, public RecruitmentBase {
 public:
  using RecruitmentBase::RecruitmentBase;
  static constexpr std::string_view tag = "Users";
  static const std::vector<group::Route<UserRecruitmentApi>>& routes();

  static Answer invites_list(Self api, http::Request request);
  static Answer invites_get(Self api, http::Request request);
  static Answer invites_update(Self api, http::Request request);
  static Answer requests_list(Self api, http::Request request);
  static Answer requests_get(Self api, http::Request request);
  static Answer requests_delete(Self api, http::Request request);
};

}  // namespace vostrel_api::recruitment
