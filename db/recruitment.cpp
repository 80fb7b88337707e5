#include "db/recruitment.hpp"

#include <chrono>

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "db/community_member.hpp"
#include "db/txn.hpp"

namespace vostrel_db::recruitment {

using boost::asio::awaitable;
using E = RecruitmentRepoError;
using State = CommunityJoinRecruitmentState;

namespace {

constexpr std::string_view kRecruitmentTarget = "vostrel_db::recruitment";
constexpr std::string_view kActive = "state = 'PENDING' AND date_expires > NOW()";

// The statements of one record kind; invites and requests differ only in table and alias.
struct Table {
  std::string_view name;   // community_join_invites / community_join_requests
  std::string_view alias;  // i / r
  std::string select() const {
    const std::string a(alias);
    return "SELECT " + a + ".id, " + a + ".community_id, " + a + ".state, " + a + ".date_expires, u.username, " +
           "u.home_server, c.home_server AS community_home_server FROM " + std::string(name) + " " + a +
           " INNER JOIN users u ON u.user_ref = " + a + ".user_ref INNER JOIN communities c ON c.id = " + a +
           ".community_id ";
  }
  std::string col(std::string_view column) const { return std::string(alias) + "." + std::string(column); }
};
constexpr Table kInvites{"community_join_invites", "i"};
constexpr Table kRequests{"community_join_requests", "r"};

template <class Record>
constexpr const Table& table_of() {
  if constexpr (std::is_same_v<Record, CommunityJoinInvite>) return kInvites;
  else return kRequests;
}

std::optional<State> state_from_text(std::string_view text) {
  if (text == "PENDING") return State::Pending;
  if (text == "ACCEPTED") return State::Accepted;
  if (text == "REJECTED") return State::Rejected;
  return std::nullopt;
}

std::string_view state_text(State state) {
  switch (state) {
    case State::Pending: return "PENDING";
    case State::Accepted: return "ACCEPTED";
    case State::Rejected: return "REJECTED";
  }
  return "PENDING";
}

template <class Record>
std::expected<Record, E> row_to_record(const Row& row) {
  auto state_column = row.text("state");
  if (!state_column) return std::unexpected(E(state_column.error()));
  auto state = state_from_text(*state_column);
  if (!state) return std::unexpected(E(E::Kind::InvalidStoredState));
  auto id = row.uuid("id");
  if (!id) return std::unexpected(E(id.error()));
  auto username = row.text("username");
  if (!username) return std::unexpected(E(username.error()));
  auto home = row.text("home_server");
  if (!home) return std::unexpected(E(home.error()));
  auto community_id = row.uuid("community_id");
  if (!community_id) return std::unexpected(E(community_id.error()));
  auto community_home = row.text("community_home_server");
  if (!community_home) return std::unexpected(E(community_home.error()));
  auto expires = row.timestamptz("date_expires");
  if (!expires) return std::unexpected(E(expires.error()));
  Record record;
  record.id = Uuid7(*id);
  record.user = {std::move(*username), std::move(*home)};
  record.community = {Uuid7(*community_id), std::move(*community_home)};
  record.state = *state;
  record.date_expires = *expires;
  return record;
}

template <class Record>
awaitable<std::expected<std::vector<Record>, E>> select_records(PoolPtr pool, std::string where,
                                                                std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(table_of<Record>().select() + where, std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<Record, E>(*r, row_to_record<Record>);
}

template <class Record>
awaitable<std::expected<std::optional<Record>, E>> select_one(PoolPtr pool, std::string where,
                                                              std::vector<Param> args) {
  auto rows = co_await select_records<Record>(std::move(pool), std::move(where), std::move(args));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<Record>{};
  co_return std::optional<Record>(std::move(rows->front()));
}

// The record by id and its community ("community_id") or its user ("user_ref").
template <class Record>
awaitable<std::expected<std::optional<Record>, E>> get_by(PoolPtr pool, Uuid7 id, std::string_view key, Param value) {
  const auto& t = table_of<Record>();
  return select_one<Record>(std::move(pool), "WHERE " + t.col("id") + " = $1 AND " + t.col(key) + " = $2",
                            params(Param::uuid(id.bytes()), std::move(value)));
}

template <class Record>
awaitable<std::expected<std::vector<Record>, E>> list_active(PoolPtr pool, std::string_view key, Param value) {
  const auto& t = table_of<Record>();
  return select_records<Record>(std::move(pool),
                                "WHERE " + t.col(key) + " = $1 AND " + std::string(kActive) + " ORDER BY " +
                                    t.col("date_created") + " ASC",
                                params(std::move(value)));
}

template <class Record>
awaitable<std::expected<Record, E>> insert_record(PoolPtr pool, Uuid7 community_id, std::string user_ref) {
  const auto id = Uuid7::generate();
  const auto created = vostrel_common::now_utc();
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(E(conn.error()));
    auto r = co_await conn->query(
        "INSERT INTO " + std::string(table_of<Record>().name) +
            " (id, community_id, user_ref, state, date_created, date_expires) VALUES ($1, $2, $3, 'PENDING', $4, $5)",
        params(Param::uuid(id.bytes()), Param::uuid(community_id.bytes()), Param::text(user_ref),
               Param::timestamptz(created), Param::timestamptz(recruitment_expires_on(created))));
    if (!r) {
      if (is_unique_violation(r.error())) co_return std::unexpected(E(E::Kind::DuplicatePending));
      co_return std::unexpected(E(r.error()));
    }
  }
  auto back = co_await get_by<Record>(pool, id, "community_id", Param::uuid(community_id.bytes()));
  if (!back) co_return std::unexpected(std::move(back.error()));
  if (!*back) co_return std::unexpected(E(E::Kind::NotFound));
  co_return std::move(**back);
}

template <class Record>
awaitable<std::expected<Record, E>> update_state(PoolPtr pool, Uuid7 id, std::string_view key, Param value,
                                                 State state) {
  if (state == State::Pending) co_return std::unexpected(E(E::Kind::InvalidStateTransition));
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(E(conn.error()));
    auto r = co_await conn->query("UPDATE " + std::string(table_of<Record>().name) + " SET state = $3 WHERE id = $1 AND " +
                                      std::string(key) + " = $2 AND state = 'PENDING'",
                                  params(Param::uuid(id.bytes()), value, Param::text(state_text(state))));
    if (!r) co_return std::unexpected(E(r.error()));
    if (r->affected_rows() == 0) co_return std::unexpected(E(E::Kind::InvalidStateTransition));
  }
  auto back = co_await get_by<Record>(pool, id, key, std::move(value));
  if (!back) co_return std::unexpected(std::move(back.error()));
  if (!*back) co_return std::unexpected(E(E::Kind::NotFound));
  co_return std::move(**back);
}

// The guarded update and, for ACCEPTED, the admission, committed together.
awaitable<std::expected<TxnOutcome<bool, E>, E>> decide_body(Transaction& tx, const Table& t, Uuid7 id,
                                                            std::string_view key, Param value, State state) {
  auto r = co_await tx.query("UPDATE " + std::string(t.name) + " SET state = $3 WHERE id = $1 AND " + std::string(key) +
                                 " = $2 AND state = 'PENDING' RETURNING community_id, user_ref",
                             params(Param::uuid(id.bytes()), std::move(value), Param::text(state_text(state))));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return TxnOutcome<bool, E>::Err(E(E::Kind::InvalidStateTransition));
  if (state != State::Accepted) co_return TxnOutcome<bool, E>::Commit(false);
  auto community_id = r->row(0).uuid("community_id");
  if (!community_id) co_return std::unexpected(E(community_id.error()));
  auto user_ref = r->row(0).text("user_ref");
  if (!user_ref) co_return std::unexpected(E(user_ref.error()));
  auto admitted = co_await community_member::insert_community_member_txn(tx, Uuid7(*community_id), *user_ref);
  if (!admitted) {
    E error(E::Kind::Admission, admitted.error().text());
    error.unavailable = admitted.error().unavailable;
    co_return TxnOutcome<bool, E>::Err(std::move(error));
  }
  co_return TxnOutcome<bool, E>::Commit(*admitted);
}

template <class Record>
awaitable<std::expected<Decision<Record>, E>> decide(PoolPtr pool, Uuid7 id, std::string_view key, Param value,
                                                     State state) {
  if (state == State::Pending) co_return std::unexpected(E(E::Kind::InvalidStateTransition));
  bool admitted = false;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(E(conn.error()));
    auto tx = co_await Transaction::begin(std::move(*conn));
    if (!tx) co_return std::unexpected(E(tx.error()));
    auto body = co_await decide_body(*tx, table_of<Record>(), id, key, value, state);
    auto done = co_await finish_transaction(std::move(*tx), std::move(body));
    if (!done) co_return std::unexpected(std::move(done.error()));
    admitted = *done;
  }
  auto back = co_await get_by<Record>(pool, id, key, std::move(value));
  if (!back) co_return std::unexpected(std::move(back.error()));
  if (!*back) co_return std::unexpected(E(E::Kind::NotFound));
  co_return Decision<Record>{std::move(**back), admitted};
}

awaitable<std::expected<void, E>> delete_record(PoolPtr pool, const Table& t, Uuid7 id, std::string_view key,
                                                Param value) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("DELETE FROM " + std::string(t.name) + " WHERE id = $1 AND " + std::string(key) + " = $2",
                                params(Param::uuid(id.bytes()), std::move(value)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->affected_rows() == 0) co_return std::unexpected(E(E::Kind::NotFound));
  co_return std::expected<void, E>{};
}

// Selects the expired records of one kind and deletes those whose state maps; a record whose
// state does not is logged and left in place.
template <class Record>
awaitable<std::expected<std::vector<Record>, E>> purge_kind(Transaction& tx) {
  const auto& t = table_of<Record>();
  auto r = co_await tx.query(t.select() + "WHERE " + t.col("date_expires") + " <= NOW()");
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<Record> purged;
  std::vector<Uuid16> ids;
  for (int i = 0; i < r->size(); ++i) {
    auto record = row_to_record<Record>(r->row(i));
    if (!record) {
      if (record.error().kind != E::Kind::InvalidStoredState) co_return std::unexpected(std::move(record.error()));
      auto id = r->row(i).uuid("id");
      const std::string id_text = id ? Uuid7(*id).to_base62() : std::string("?");
      vostrel_common::log::warn(kRecruitmentTarget,
                                "skipping expired recruitment record with invalid stored state",
                                {{"table", t.name}, {"id", id_text}});
      continue;
    }
    ids.push_back(record->id.bytes());
    purged.push_back(std::move(*record));
  }
  if (ids.empty()) co_return purged;
  auto d = co_await tx.query("DELETE FROM " + std::string(t.name) + " WHERE date_expires <= NOW() AND id = ANY($1)",
                             params(Param::uuid_array(ids)));
  if (!d) co_return std::unexpected(E(d.error()));
  co_return purged;
}

using PurgeOutcome = TxnOutcome<PurgedRecruitmentRecords, E>;

awaitable<std::expected<PurgeOutcome, E>> purge_body(Transaction& tx) {
  PurgedRecruitmentRecords out;
  auto requests = co_await purge_kind<CommunityJoinRequest>(tx);
  if (!requests) co_return std::unexpected(std::move(requests.error()));
  out.requests = std::move(*requests);
  auto invites = co_await purge_kind<CommunityJoinInvite>(tx);
  if (!invites) co_return std::unexpected(std::move(invites.error()));
  out.invites = std::move(*invites);
  co_return PurgeOutcome::Commit(std::move(out));
}

}  // namespace

std::string RecruitmentRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::DuplicatePending: return "duplicate pending record";
    case Kind::NotFound: return "not found";
    case Kind::InvalidStateTransition: return "invalid state transition";
    case Kind::InvalidStoredState: return "invalid stored state";
    case Kind::Admission: return "admission: " + cause;
  }
  return cause;
}

Timestamp recruitment_expires_on(Timestamp now) { return now + std::chrono::seconds(604800); }

std::expected<CommunityJoinInvite, E> row_to_join_invite(const Row& row) {
  return row_to_record<CommunityJoinInvite>(row);
}
std::expected<CommunityJoinRequest, E> row_to_join_request(const Row& row) {
  return row_to_record<CommunityJoinRequest>(row);
}

awaitable<std::expected<std::optional<CommunityJoinInvite>, E>> get_join_invite(PoolPtr pool, Uuid7 invite_id,
                                                                                Uuid7 community_id) {
  return get_by<CommunityJoinInvite>(std::move(pool), invite_id, "community_id", Param::uuid(community_id.bytes()));
}
awaitable<std::expected<std::optional<CommunityJoinRequest>, E>> get_join_request(PoolPtr pool, Uuid7 request_id,
                                                                                  Uuid7 community_id) {
  return get_by<CommunityJoinRequest>(std::move(pool), request_id, "community_id", Param::uuid(community_id.bytes()));
}
awaitable<std::expected<std::optional<CommunityJoinInvite>, E>> get_join_invite_for_user(PoolPtr pool, Uuid7 invite_id,
                                                                                         std::string user_ref) {
  return get_by<CommunityJoinInvite>(std::move(pool), invite_id, "user_ref", Param::text(user_ref));
}
awaitable<std::expected<std::optional<CommunityJoinRequest>, E>> get_join_request_for_user(PoolPtr pool,
                                                                                           Uuid7 request_id,
                                                                                           std::string user_ref) {
  return get_by<CommunityJoinRequest>(std::move(pool), request_id, "user_ref", Param::text(user_ref));
}

awaitable<std::expected<std::vector<CommunityJoinInvite>, E>> list_active_join_invites_for_community(PoolPtr pool,
                                                                                                     Uuid7 community_id) {
  return list_active<CommunityJoinInvite>(std::move(pool), "community_id", Param::uuid(community_id.bytes()));
}
awaitable<std::expected<std::vector<CommunityJoinRequest>, E>> list_active_join_requests_for_community(
    PoolPtr pool, Uuid7 community_id) {
  return list_active<CommunityJoinRequest>(std::move(pool), "community_id", Param::uuid(community_id.bytes()));
}
awaitable<std::expected<std::vector<CommunityJoinInvite>, E>> list_active_join_invites_for_user(PoolPtr pool,
                                                                                                std::string user_ref) {
  return list_active<CommunityJoinInvite>(std::move(pool), "user_ref", Param::text(user_ref));
}
awaitable<std::expected<std::vector<CommunityJoinRequest>, E>> list_active_join_requests_for_user(PoolPtr pool,
                                                                                                  std::string user_ref) {
  return list_active<CommunityJoinRequest>(std::move(pool), "user_ref", Param::text(user_ref));
}

awaitable<std::expected<CommunityJoinInvite, E>> insert_join_invite(PoolPtr pool, Uuid7 community_id,
                                                                    std::string user_ref) {
  return insert_record<CommunityJoinInvite>(std::move(pool), community_id, std::move(user_ref));
}
awaitable<std::expected<CommunityJoinRequest, E>> insert_join_request(PoolPtr pool, Uuid7 community_id,
                                                                      std::string user_ref) {
  return insert_record<CommunityJoinRequest>(std::move(pool), community_id, std::move(user_ref));
}

awaitable<std::expected<CommunityJoinInvite, E>> update_join_invite_state_for_user(PoolPtr pool, Uuid7 invite_id,
                                                                                   std::string user_ref, State state) {
  return update_state<CommunityJoinInvite>(std::move(pool), invite_id, "user_ref", Param::text(user_ref), state);
}
awaitable<std::expected<CommunityJoinRequest, E>> update_join_request_state(PoolPtr pool, Uuid7 request_id,
                                                                            Uuid7 community_id, State state) {
  return update_state<CommunityJoinRequest>(std::move(pool), request_id, "community_id",
                                            Param::uuid(community_id.bytes()), state);
}

awaitable<std::expected<Decision<CommunityJoinRequest>, E>> decide_join_request(PoolPtr pool, Uuid7 request_id,
                                                                             Uuid7 community_id, State state) {
  return decide<CommunityJoinRequest>(std::move(pool), request_id, "community_id", Param::uuid(community_id.bytes()),
                                      state);
}
awaitable<std::expected<Decision<CommunityJoinInvite>, E>> decide_join_invite_for_user(PoolPtr pool, Uuid7 invite_id,
                                                                                    std::string user_ref, State state) {
  return decide<CommunityJoinInvite>(std::move(pool), invite_id, "user_ref", Param::text(std::move(user_ref)), state);
}

awaitable<std::expected<void, E>> delete_join_invite(PoolPtr pool, Uuid7 invite_id, Uuid7 community_id) {
  return delete_record(std::move(pool), kInvites, invite_id, "community_id", Param::uuid(community_id.bytes()));
}
awaitable<std::expected<void, E>> delete_join_request_for_user(PoolPtr pool, Uuid7 request_id, std::string user_ref) {
  return delete_record(std::move(pool), kRequests, request_id, "user_ref", Param::text(user_ref));
}

awaitable<std::expected<PurgedRecruitmentRecords, E>> purge_expired_recruitment_records(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await purge_body(*tx);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

}  // namespace vostrel_db::recruitment
