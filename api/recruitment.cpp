/*
 * Serves join requests and join invites from both sides: the community's staff, checked by grants,
 * and the current user, checked by passing the caller's own reference to the store. A handler
 * first opens the request (caller and path ids), then reads a body if it has one, then queries the
 * store, and only after a successful write hands an event to the producer. Store failures go
 * through map_recruitment_repo_error, so both sides answer alike. Accepting or rejecting goes
 * through publish_decision on either side, which also announces a new member.
 */
#include "api/recruitment.hpp"

#include <utility>

#include "api/auth_middleware.hpp"
#include "api/communities.hpp"
#include "api/community_path.hpp"
#include "api/events.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "common/log.hpp"
#include "db/recruitment.hpp"
#include "db/user.hpp"
#include "models/recruitment.hpp"

namespace vostrel_api::recruitment {

namespace {

namespace m = vostrel_models;
namespace proto = m::proto;
namespace codes = rest::codes;
namespace messages = rest::messages;
namespace db = vostrel_db::recruitment;

using auth_middleware::AuthenticatedContext;
using auth_middleware::TokenBasedAuth;
using communities::load_community;
using m::auth::PermissionEntity;
using m::recruitment::CommunityJoinInvite;
using m::recruitment::CommunityJoinRequest;
using m::uuid7::Uuid7;
using Kind = db::RecruitmentRepoErrorKind;
using State = m::recruitment::CommunityJoinRecruitmentState;

// The three kinds of store refusal and rule failure that a client can cause share this 400 and the
// same code; the message alone tells them apart.
rest::Failure recruitment_bad_request(std::string_view message) {
  return rest::api_error(400, codes::validation_failed, message);
}
// The answer for a store failure; internal ones are logged with the store step's name.
rest::Failure map_recruitment_repo_error(const db::RecruitmentRepoError& error, std::string_view operation) {
  // DuplicatePending and InvalidStateTransition are the client's to resolve and give 400, while
  // NotFound gives 404. The rest are internal. There is no default label, so a kind without a case
  // would also end at the database failure below.
  switch (error.kind) {
    case Kind::DuplicatePending: return recruitment_bad_request(messages::recruitment_pending);
    case Kind::NotFound:
      return rest::not_found_failure();
    case Kind::InvalidStateTransition: return recruitment_bad_request(messages::recruitment_state);
    case Kind::InvalidStoredState:
      return reply::internal_error(kTarget, operation, "invalid stored recruitment state");
    case Kind::Admission:
      // Reported under a fixed step name instead of `operation`, because the step that failed is
      // adding the member and not changing the record's state.
      return reply::database_failure(kTarget, "insert_community_member after recruitment acceptance", error);
    case Kind::Pool:
    case Kind::Postgres: break;
  }
  return reply::database_failure(kTarget, operation, error);
}

// Pending is where a record starts, so it cannot be the outcome of a decision. Any other state
// passes here, and the store step decides whether the record can still move to it.
rest::Outcome<void> validate_recruitment_update(const m::recruitment::UpdateCommunityJoinRecruitmentRequest& body) {
  if (body.state == State::Pending) return std::unexpected(recruitment_bad_request(messages::recruitment_state_value));
  return {};
}

// The community exists (404 first), then the caller holds communityRecruitment:<action> on it.
boost::asio::awaitable<rest::Outcome<m::community::Community>> permitted(const RecruitmentBase& api,
                                                                         const AuthenticatedContext& context,
                                                                         Uuid7 community_id, std::string_view action) {
  // Not a coroutine itself: it hands back the awaitable of the load, so `context` must stay alive
  // until the caller has awaited it. The callers here await it in the same expression.
  return communities::load_permitted_community(api.pool(), context, community_id,
                                               PermissionEntity::CommunityRecruitment, action);
}

// The opening of a community-side handler that reads no body: caller, ids, then the grant.
boost::asio::awaitable<rest::Outcome<community_path::Opening>> opened(const RecruitmentBase& api,
                                                                     const http::Request& request,
                                                                     std::string_view item_param,
                                                                     std::string_view action) {
  // Token and path problems are answered here, before any database work.
  auto opening = community_path::open(request, item_param);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // Only the outcome matters; the loaded community is dropped, since the handlers using this need
  // just the ids. Handlers with a body call open and permitted separately, so that an unreadable
  // body is answered between the two.
  if (auto allowed = co_await permitted(api, opening->context(), opening->community_id, action); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(*opening);
}

// Event is built from one field, the converted record. Requests and invites both pass through the
// same conversion, despite its name.
template <class Event, class Record>
proto::SubscribeServerEnvelope event_of(const Record& record) {
  return events::envelope_of(Event{events::proto_recruitment_record_from_invite(record)});
}

// Every recruitment event goes to the record's community and user.
template <class Event, class Record>
void emit_recruitment_event(const RecruitmentBase& api, const Record& record) {
  // Nothing comes back from this call, so a delivery problem cannot change the answer the client
  // gets. Call it only after the write has succeeded, or listeners would hear of a change that did
  // not happen.
  api.producer().produce_community_member_event_detached(record.community.id.to_base62(), record.user.to_at_string(),
                                                         event_of<Event>(record));
}

// After a committed decision: the Accepted or Rejected event, and for a new member
// `CommunityMemberAdded` after it, in that order.
template <class Accepted, class Rejected, class Record>
boost::asio::awaitable<rest::Outcome<void>> publish_decision(const RecruitmentBase& api,
                                                             const db::Decision<Record>& decision) {
  const Record& record = decision.record;
  const std::string community_id = record.community.id.to_base62();
  const std::string user = record.user.to_at_string();
  // The stored record's state picks the event, not the state the client sent. Anything but
  // Accepted is announced as Rejected, so a further outcome would need its own branch here.
  if (record.state != State::Accepted) {
    emit_recruitment_event<Rejected>(api, record);
    co_return rest::Outcome<void>{};
  }
  std::vector<std::pair<std::string, proto::SubscribeServerEnvelope>> out;
  out.emplace_back(user, event_of<Accepted>(record));
  rest::Outcome<void> result;
  // `admitted` is separate from the state: an acceptance that added no member sends one event, and
  // one that did sends two.
  if (decision.admitted) {
    auto community = co_await load_community(api.pool(), record.community.id);
    if (community) {
      out.emplace_back(user, events::envelope_of(events::community_member_added_payload(*community, record.user)));
    } else {
      // The failure is kept instead of returned at once, so the Accepted event still goes out. The
      // handler then answers with this error although the decision is already stored.
      result = std::unexpected(std::move(community.error()));
    }
  }
  // Both events travel in one call, and the vector fixes their order. Two separate detached calls
  // would leave nothing here that ties the second to the first.
  api.producer().produce_community_member_events_detached(community_id, std::move(out));
  co_return result;
}

// This text form of the caller is what the store functions and the membership check are given, and
// event delivery uses the same form of a record's user.
std::string caller_text(const AuthenticatedContext& context) { return context.user.user_ref().to_at_string(); }

// The unqualified to_json is picked by argument-dependent lookup from the namespace of T, so a new
// response type needs its to_json declared beside it.
template <class T>
http::Response json_of(const T& value) {
  return reply::json(to_json(value));
}

// The record a lookup finds; 404 when it finds none.
template <class Record>
boost::asio::awaitable<rest::Outcome<Record>> found(
    boost::asio::awaitable<std::expected<std::optional<Record>, db::RecruitmentRepoError>> lookup,
    std::string_view operation) {
  // An awaitable can be awaited once and only moved, hence the std::move. The query starts here
  // and not where the caller wrote the call, so whatever its arguments refer to must live until
  // then; the callers keep those values in their own frames.
  auto record = co_await std::move(lookup);
  if (!record) co_return std::unexpected(map_recruitment_repo_error(record.error(), operation));
  // Two layers are opened in turn: the outer one says whether the query worked, the inner one
  // whether there was a row. A failed query must not look like a 404, so it is tested first.
  if (!*record) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**record);
}

// An empty list is a normal answer with no items, not a 404. Response must be constructible from
// the vector of records alone.
template <class Response, class Record>
boost::asio::awaitable<rest::Outcome<http::Response>> list_answer(
    boost::asio::awaitable<std::expected<std::vector<Record>, db::RecruitmentRepoError>> listing,
    std::string_view operation) {
  auto records = co_await std::move(listing);
  if (!records) co_return std::unexpected(map_recruitment_repo_error(records.error(), operation));
  co_return json_of(Response{std::move(*records)});
}

// The opening of a user-side handler: the caller, then the id the path names when it names one.
struct Mine {
  std::string caller;
  // Nil when the handler named no path parameter; the list handlers leave it unread.
  Uuid7 id;
};

// The token is checked before the id, so a caller without a valid one gets the authentication
// failure even when the id is malformed too. No grant is checked on this side: handlers pass
// `caller` to the store with the id, and a lookup that finds nothing gives 404.
rest::Outcome<Mine> open_mine(const http::Request& request, std::string_view id_param = {}) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  Mine mine{caller_text(auth->context), Uuid7::nil()};
  if (!id_param.empty()) {
    auto id = reply::id_path_param(request, id_param);
    if (!id) return std::unexpected(std::move(id.error()));
    mine.id = *id;
  }
  return mine;
}

}  // namespace

// The table is built on the first call and then shared, so the returned reference stays valid.
const std::vector<group::Route<CommunityRecruitmentApi>>& CommunityRecruitmentApi::routes() {
  using A = CommunityRecruitmentApi;
  namespace r = m::recruitment;
  // An entry holds the operation's name, method, path, request body, response body and texts,
  // followed by its handler. The names in braces must equal the strings the handlers ask for:
  // "{requestId}" here goes with "requestId" in requests_get. A nullopt request body marks a
  // handler that reads none, and the delete entry has no response body because it answers with
  // reply::empty().
  static const std::vector<group::Route<A>> table = {
      {{"community_recruitment_requests_create", "post", "/api/v1/communities/{communityId}/recruitment/requests",
        std::nullopt, group::body<r::CommunityJoinRequest>(), "Create a join request for the current user.", ""},
       &A::requests_create},
      {{"community_recruitment_requests_list", "get", "/api/v1/communities/{communityId}/recruitment/requests",
        std::nullopt, group::body<r::CommunityJoinRequestListResponse>(), "List active join requests for a community.",
        ""},
       &A::requests_list},
      {{"community_recruitment_requests_get", "get",
        "/api/v1/communities/{communityId}/recruitment/requests/{requestId}", std::nullopt,
        group::body<r::CommunityJoinRequest>(), "Get a join request.", ""},
       &A::requests_get},
      {{"community_recruitment_requests_update", "put",
        "/api/v1/communities/{communityId}/recruitment/requests/{requestId}",
        group::body<r::UpdateCommunityJoinRecruitmentRequest>(), group::body<r::CommunityJoinRequest>(),
        "Accept or reject a join request.", ""},
       &A::requests_update},
      {{"community_recruitment_invites_list", "get", "/api/v1/communities/{communityId}/recruitment/invites",
        std::nullopt, group::body<r::CommunityJoinInviteListResponse>(), "List active join invites for a community.",
        ""},
       &A::invites_list},
      {{"community_recruitment_invites_create", "post", "/api/v1/communities/{communityId}/recruitment/invites",
        group::body<r::CreateCommunityJoinInviteRequest>(), group::body<r::CommunityJoinInvite>(),
        "Create a join invite for a user.", ""},
       &A::invites_create},
      {{"community_recruitment_invites_get", "get", "/api/v1/communities/{communityId}/recruitment/invites/{inviteId}",
        std::nullopt, group::body<r::CommunityJoinInvite>(), "Get a join invite.", ""},
       &A::invites_get},
      {{"community_recruitment_invites_delete", "delete",
        "/api/v1/communities/{communityId}/recruitment/invites/{inviteId}", std::nullopt, std::nullopt,
        "Delete a join invite.", ""},
       &A::invites_delete},
  };
  return table;
}

const std::vector<group::Route<UserRecruitmentApi>>& UserRecruitmentApi::routes() {
  using A = UserRecruitmentApi;
  namespace r = m::recruitment;
  // The paths say "me" and name no user, so the user comes from the token alone. Creating a
  // request is missing here because it belongs to the community's path.
  static const std::vector<group::Route<A>> table = {
      {{"users_me_recruitment_invites_list", "get", "/api/v1/users/me/recruitment/invites", std::nullopt,
        group::body<r::CommunityJoinInviteListResponse>(), "List active join invites for the current user.", ""},
       &A::invites_list},
      {{"users_me_recruitment_invites_get", "get", "/api/v1/users/me/recruitment/invites/{inviteId}", std::nullopt,
        group::body<r::CommunityJoinInvite>(), "Get a join invite for the current user.", ""},
       &A::invites_get},
      {{"users_me_recruitment_invites_update", "put", "/api/v1/users/me/recruitment/invites/{inviteId}",
        group::body<r::UpdateCommunityJoinRecruitmentRequest>(), group::body<r::CommunityJoinInvite>(),
        "Accept or reject a join invite for the current user.", ""},
       &A::invites_update},
      {{"users_me_recruitment_requests_list", "get", "/api/v1/users/me/recruitment/requests", std::nullopt,
        group::body<r::CommunityJoinRequestListResponse>(), "List active join requests made by the current user.", ""},
       &A::requests_list},
      {{"users_me_recruitment_requests_get", "get", "/api/v1/users/me/recruitment/requests/{requestId}", std::nullopt,
        group::body<r::CommunityJoinRequest>(), "Get a join request made by the current user.", ""},
       &A::requests_get},
      {{"users_me_recruitment_requests_delete", "delete", "/api/v1/users/me/recruitment/requests/{requestId}",
        std::nullopt, std::nullopt, "Cancel a join request made by the current user.", ""},
       &A::requests_delete},
  };
  return table;
}

// ---- the community's side

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::requests_create(Self api, http::Request request) {
  // Any authenticated caller may ask to join, so no grant is checked. What stands in its place are
  // the tests below, in this order: the community exists, it takes requests, and the caller is not
  // yet a member.
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  auto community = co_await load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  if (!community->allows_join_requests) co_return std::unexpected(recruitment_bad_request(messages::join_requests_closed));
  const std::string caller = caller_text(opening->context());
  auto member = co_await communities::is_community_member(api->pool(), community_id, caller);
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (*member) co_return std::unexpected(recruitment_bad_request(messages::already_member_self));
  // An earlier request still pending is not looked for here; the store reports it as
  // DuplicatePending, which becomes a 400. The event below is sent only once the insert has
  // returned its record.
  auto record = co_await db::insert_join_request(api->pool(), community_id, caller);
  if (!record) co_return std::unexpected(map_recruitment_repo_error(record.error(), "insert_join_request"));
  emit_recruitment_event<proto::CommunityJoinRequestCreated>(*api, *record);
  co_return json_of(*record);
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::requests_list(Self api, http::Request request) {
  // The empty parameter name means the path holds no item id, so only the community id of the
  // opening is used.
  auto opening = co_await opened(*api, request, {}, "view");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  co_return co_await list_answer<m::recruitment::CommunityJoinRequestListResponse>(
      db::list_active_join_requests_for_community(api->pool(), opening->community_id),
      "list_active_join_requests_for_community");
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::requests_get(Self api, http::Request request) {
  auto opening = co_await opened(*api, request, "requestId", "view");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // The community id goes along with the request id, so the lookup is tied to the community for
  // which the "view" grant was just checked.
  auto record = co_await found(db::get_join_request(api->pool(), opening->item_id, opening->community_id),
                               "get_join_request");
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return json_of(*record);
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::requests_update(Self api, http::Request request) {
  auto opening = community_path::open(request, "requestId");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  const Uuid7 request_id = opening->item_id;
  // The body is read before the grant is checked because that needs no query. An unreadable body
  // is therefore answered ahead of a missing community or grant.
  auto body = reply::body_as<m::recruitment::UpdateCommunityJoinRecruitmentRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "update"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Comes after the grant, so a caller without "update" gets the 403 even when sending Pending.
  if (auto valid = validate_recruitment_update(*body); !valid) co_return std::unexpected(std::move(valid.error()));
  // The record itself is thrown away; the lookup gives an unknown id its 404 before anything is
  // written. Its state is not tested here, so a request that can no longer be decided comes back
  // from the next step as InvalidStateTransition and gives 400.
  if (auto loaded = co_await found(db::get_join_request(api->pool(), request_id, community_id), "get_join_request");
      !loaded)
    co_return std::unexpected(std::move(loaded.error()));
  auto decision = co_await db::decide_join_request(api->pool(), request_id, community_id, body->state);
  // The step name passed on differs from the function called, so search the logs for
  // "update_join_request_state".
  if (!decision) co_return std::unexpected(map_recruitment_repo_error(decision.error(), "update_join_request_state"));
  auto published = co_await publish_decision<proto::CommunityJoinRequestAccepted, proto::CommunityJoinRequestRejected>(
      *api, *decision);
  if (!published) co_return std::unexpected(std::move(published.error()));
  // Answers with the record the decision returned, which carries the new state, and not with the
  // one looked up before it.
  co_return json_of(decision->record);
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::invites_list(Self api, http::Request request) {
  auto opening = co_await opened(*api, request, {}, "view");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // The step name given here is only used when the query fails; the answer to the client is the
  // list alone.
  co_return co_await list_answer<m::recruitment::CommunityJoinInviteListResponse>(
      db::list_active_join_invites_for_community(api->pool(), opening->community_id),
      "list_active_join_invites_for_community");
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::invites_create(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  auto body = reply::body_as<m::recruitment::CreateCommunityJoinInviteRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The grant is settled before the fields are validated and the invitee is looked up, so a caller
  // without "create" learns neither the field errors nor whether that user exists.
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "create"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));
  // One text form serves the user lookup, the membership check and the insert, so all three speak
  // of the same user.
  const std::string invitee = body->user.to_at_string();
  auto user = co_await vostrel_db::user::get_user_by_user_ref(api->pool(), invitee);
  if (!user) co_return std::unexpected(reply::database_failure(kTarget, "get_user_by_user_ref", user.error()));
  // The query worked but there is no such user: 404, unlike the database failure above.
  if (!*user) co_return std::unexpected(rest::not_found_failure());
  auto member = co_await communities::is_community_member(api->pool(), community_id, invitee);
  if (!member) co_return std::unexpected(std::move(member.error()));
  // Whether the community takes join requests is not asked here; that setting only gates
  // requests_create, so a closed community can still invite.
  if (*member) co_return std::unexpected(recruitment_bad_request(messages::already_member_other));
  auto record = co_await db::insert_join_invite(api->pool(), community_id, invitee);
  if (!record) co_return std::unexpected(map_recruitment_repo_error(record.error(), "insert_join_invite"));
  emit_recruitment_event<proto::CommunityJoinInviteCreated>(*api, *record);
  co_return json_of(*record);
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::invites_get(Self api, http::Request request) {
  auto opening = co_await opened(*api, request, "inviteId", "view");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  auto record =
      co_await found(db::get_join_invite(api->pool(), opening->item_id, opening->community_id), "get_join_invite");
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return json_of(*record);
}

CommunityRecruitmentApi::Answer CommunityRecruitmentApi::invites_delete(Self api, http::Request request) {
  auto opening = co_await opened(*api, request, "inviteId", "delete");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  const Uuid7 invite_id = opening->item_id;
  // Read before deleting because the event below needs the record's community and user, which
  // cannot be looked up once the row is gone. It also turns an unknown id into a 404.
  auto record = co_await found(db::get_join_invite(api->pool(), invite_id, community_id), "get_join_invite");
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto deleted = co_await db::delete_join_invite(api->pool(), invite_id, community_id);
  if (!deleted) co_return std::unexpected(map_recruitment_repo_error(deleted.error(), "delete_join_invite"));
  // Sent after the delete has succeeded, from the copy read beforehand.
  emit_recruitment_event<proto::CommunityJoinInviteDeleted>(*api, *record);
  co_return reply::empty();
}

// ---- the user's side

UserRecruitmentApi::Answer UserRecruitmentApi::invites_list(Self api, http::Request request) {
  auto mine = open_mine(request);
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  // `mine` stays in this frame until the listing has finished, which keeps the caller text alive
  // for the query.
  co_return co_await list_answer<m::recruitment::CommunityJoinInviteListResponse>(
      db::list_active_join_invites_for_user(api->pool(), mine->caller), "list_active_join_invites_for_user");
}

UserRecruitmentApi::Answer UserRecruitmentApi::invites_get(Self api, http::Request request) {
  auto mine = open_mine(request, "inviteId");
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  auto record = co_await found(db::get_join_invite_for_user(api->pool(), mine->id, mine->caller),
                               "get_join_invite_for_user");
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return json_of(*record);
}

UserRecruitmentApi::Answer UserRecruitmentApi::invites_update(Self api, http::Request request) {
  auto mine = open_mine(request, "inviteId");
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  auto body = reply::body_as<m::recruitment::UpdateCommunityJoinRecruitmentRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // With no grant to check on this side, a Pending state is refused before the first query, unlike
  // in requests_update.
  if (auto valid = validate_recruitment_update(*body); !valid) co_return std::unexpected(std::move(valid.error()));
  // Used only for its 404, as in requests_update; the decision is made by the next call, which is
  // given the caller again.
  if (auto loaded = co_await found(db::get_join_invite_for_user(api->pool(), mine->id, mine->caller),
                                   "get_join_invite_for_user");
      !loaded)
    co_return std::unexpected(std::move(loaded.error()));
  auto decision = co_await db::decide_join_invite_for_user(api->pool(), mine->id, mine->caller, body->state);
  if (!decision)
    co_return std::unexpected(map_recruitment_repo_error(decision.error(), "update_join_invite_state_for_user"));
  // Accepting an invite can add a member just as accepting a request does, so it shares
  // publish_decision and differs only in the event types.
  auto published = co_await publish_decision<proto::CommunityJoinInviteAccepted, proto::CommunityJoinInviteRejected>(
      *api, *decision);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return json_of(decision->record);
}

UserRecruitmentApi::Answer UserRecruitmentApi::requests_list(Self api, http::Request request) {
  auto mine = open_mine(request);
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  co_return co_await list_answer<m::recruitment::CommunityJoinRequestListResponse>(
      db::list_active_join_requests_for_user(api->pool(), mine->caller), "list_active_join_requests_for_user");
}

UserRecruitmentApi::Answer UserRecruitmentApi::requests_get(Self api, http::Request request) {
  auto mine = open_mine(request, "requestId");
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  // Both the id and the caller are given to the lookup, and no match gives 404 rather than 403, so
  // the answer does not say whether the id exists for someone else.
  auto record = co_await found(db::get_join_request_for_user(api->pool(), mine->id, mine->caller),
                               "get_join_request_for_user");
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return json_of(*record);
}

UserRecruitmentApi::Answer UserRecruitmentApi::requests_delete(Self api, http::Request request) {
  auto mine = open_mine(request, "requestId");
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  // Kept for the event, since the record must be read while the row is still there.
  auto record = co_await found(db::get_join_request_for_user(api->pool(), mine->id, mine->caller),
                               "get_join_request_for_user");
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto deleted = co_await db::delete_join_request_for_user(api->pool(), mine->id, mine->caller);
  if (!deleted) co_return std::unexpected(map_recruitment_repo_error(deleted.error(), "delete_join_request_for_user"));
  // The event goes to the record's community as well as to its user, so the community's side also
  // hears that the request was withdrawn.
  emit_recruitment_event<proto::CommunityJoinRequestDeleted>(*api, *record);
  co_return reply::empty();
}

}  // namespace vostrel_api::recruitment
