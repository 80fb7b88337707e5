#pragma once
// Join invites (a community invites a user) and join requests (a user asks to join): created
// PENDING with an expiry seven days ahead, moved once to ACCEPTED or REJECTED, deleted, or purged
// once expired whatever their state. At most one PENDING record of each kind per community and
// user. Users are passed as "username@home_server" texts. Failures are RecruitmentRepoError.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/recruitment.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::recruitment {

using vostrel_models::recruitment::CommunityJoinInvite;
using vostrel_models::recruitment::CommunityJoinRecruitmentState;
using vostrel_models::recruitment::CommunityJoinRequest;
using vostrel_models::uuid7::Uuid7;

enum class RecruitmentRepoErrorKind {
  Pool,
  Postgres,
  DuplicatePending,
  NotFound,
  InvalidStateTransition,
  InvalidStoredState,
  Admission
};

struct RecruitmentRepoError : RepoError<RecruitmentRepoErrorKind> {
  using Kind = RecruitmentRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: " and the cause; "duplicate pending record", "not found",
  // "invalid state transition", "invalid stored state"; "admission: " and the member store's error.
  std::string text() const;
};

// What one purge deleted.
struct PurgedRecruitmentRecords {
  std::vector<CommunityJoinRequest> requests;
  std::vector<CommunityJoinInvite> invites;
};

// now + 604800 s.
Timestamp recruitment_expires_on(Timestamp now);

using vostrel_db::is_unique_violation;

// Rows of the invite or request selection; a state text other than "PENDING", "ACCEPTED" or
// "REJECTED" (exact case) gives InvalidStoredState.
std::expected<CommunityJoinInvite, RecruitmentRepoError> row_to_join_invite(const Row& row);
std::expected<CommunityJoinRequest, RecruitmentRepoError> row_to_join_request(const Row& row);

// One record in any state, or none.
boost::asio::awaitable<std::expected<std::optional<CommunityJoinInvite>, RecruitmentRepoError>> get_join_invite(
    PoolPtr pool, Uuid7 invite_id, Uuid7 community_id);
boost::asio::awaitable<std::expected<std::optional<CommunityJoinRequest>, RecruitmentRepoError>> get_join_request(
    PoolPtr pool, Uuid7 request_id, Uuid7 community_id);
boost::asio::awaitable<std::expected<std::optional<CommunityJoinInvite>, RecruitmentRepoError>>
get_join_invite_for_user(PoolPtr pool, Uuid7 invite_id, std::string user_ref);
boost::asio::awaitable<std::expected<std::optional<CommunityJoinRequest>, RecruitmentRepoError>>
get_join_request_for_user(PoolPtr pool, Uuid7 request_id, std::string user_ref);

// The PENDING records whose expiry lies ahead of the database clock, oldest first.
boost::asio::awaitable<std::expected<std::vector<CommunityJoinInvite>, RecruitmentRepoError>>
list_active_join_invites_for_community(PoolPtr pool, Uuid7 community_id);
boost::asio::awaitable<std::expected<std::vector<CommunityJoinRequest>, RecruitmentRepoError>>
list_active_join_requests_for_community(PoolPtr pool, Uuid7 community_id);
boost::asio::awaitable<std::expected<std::vector<CommunityJoinInvite>, RecruitmentRepoError>>
list_active_join_invites_for_user(PoolPtr pool, std::string user_ref);
boost::asio::awaitable<std::expected<std::vector<CommunityJoinRequest>, RecruitmentRepoError>>
list_active_join_requests_for_user(PoolPtr pool, std::string user_ref);

// A new PENDING record, read back; DuplicatePending while one is pending for the pair.
boost::asio::awaitable<std::expected<CommunityJoinInvite, RecruitmentRepoError>> insert_join_invite(
    PoolPtr pool, Uuid7 community_id, std::string user_ref);
boost::asio::awaitable<std::expected<CommunityJoinRequest, RecruitmentRepoError>> insert_join_request(
    PoolPtr pool, Uuid7 community_id, std::string user_ref);

// Moves a PENDING record to ACCEPTED or REJECTED and reads it back. InvalidStateTransition for
// PENDING as the new state (nothing touched) and when no PENDING record of that user (community)
// has the id. The expiry is not looked at.
boost::asio::awaitable<std::expected<CommunityJoinInvite, RecruitmentRepoError>> update_join_invite_state_for_user(
    PoolPtr pool, Uuid7 invite_id, std::string user_ref, CommunityJoinRecruitmentState state);
boost::asio::awaitable<std::expected<CommunityJoinRequest, RecruitmentRepoError>> update_join_request_state(
    PoolPtr pool, Uuid7 request_id, Uuid7 community_id, CommunityJoinRecruitmentState state);

// A decision on a PENDING record and whether it made a new member.
template <class Record>
struct Decision {
  Record record;
  bool admitted = false;  // a new member row was written
};

// Moves a PENDING record to ACCEPTED or REJECTED as the updates above do; ACCEPTED also makes
// the record's user a member (with the default role) in the same transaction, so an accepted
// record never lacks its member. A failed admission rolls the decision back and is Admission.
boost::asio::awaitable<std::expected<Decision<CommunityJoinRequest>, RecruitmentRepoError>> decide_join_request(
    PoolPtr pool, Uuid7 request_id, Uuid7 community_id, CommunityJoinRecruitmentState state);
boost::asio::awaitable<std::expected<Decision<CommunityJoinInvite>, RecruitmentRepoError>> decide_join_invite_for_user(
    PoolPtr pool, Uuid7 invite_id, std::string user_ref, CommunityJoinRecruitmentState state);

// Deletes in any state; NotFound when nothing was deleted.
boost::asio::awaitable<std::expected<void, RecruitmentRepoError>> delete_join_invite(PoolPtr pool, Uuid7 invite_id,
                                                                                    Uuid7 community_id);
boost::asio::awaitable<std::expected<void, RecruitmentRepoError>> delete_join_request_for_user(
    PoolPtr pool, Uuid7 request_id, std::string user_ref);

// In one transaction, deletes every record whose expiry is not after the database clock, in
// any state, and returns them. A record whose stored state does not map is logged at WARN with
// its id and left in place, so it cannot block the purge of the others.
boost::asio::awaitable<std::expected<PurgedRecruitmentRecords, RecruitmentRepoError>>
purge_expired_recruitment_records(PoolPtr pool);

}  // namespace vostrel_db::recruitment
