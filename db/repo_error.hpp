#pragma once
// The error style every repository follows: an enumeration of cases, the shared ones first
// (Pool "pool: ", Postgres "postgres: ", Json "json: "), then the module's domain cases with
// fixed texts. A case that wraps an error keeps its text as the cause; a Postgres case keeps
// the client error itself, so its SQLSTATE stays reachable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "common/error_chain.hpp"
#include "db/pg.hpp"
#include "db/pool.hpp"

namespace vostrel_db {

// How a COMMIT whose answer never came is told (txn.hpp commit_failure).
inline constexpr std::string_view kCommitOutcomeUnknown = "outcome of COMMIT unknown: ";

// The parts shared by all repository errors; Kind is the module's enumeration.
template <class Kind>
struct RepoError {
  Kind kind;
  std::string cause;          // the wrapped error's text; empty for domain cases
  std::optional<PgError> pg;  // the client error of a Postgres case

  // The database could not serve the operation now (PgError::unavailable,
  // PoolError::unavailable); kept when one store's error wraps another's.
  bool unavailable = false;

  RepoError(Kind k, std::string c = {}) : kind(k), cause(std::move(c)) {}
  explicit RepoError(const PgError& e) : kind(Kind::Postgres), cause(e.text()), pg(e), unavailable(e.unavailable()) {}

  // The write may have been stored all the same: an autocommit statement or a COMMIT sent whose
  // answer never came (PgError::outcome_unknown). A failure inside a transaction that was not
  // committed, the server's own refusals, a connection never made and the repository's domain
  // cases wrote nothing. What such a write names must not be undone.
  bool maybe_written() const { return pg && pg->outcome_unknown; }
  explicit RepoError(const PoolError& e) : kind(Kind::Pool), cause(e.text()), unavailable(e.unavailable()) {}

  // The wrapped error as a chain: this error's text, then the cause.
  vostrel_common::ErrorChain chain(std::string text) const {
    vostrel_common::ErrorChain c(cause.empty() ? text : cause);
    if (!cause.empty()) c.context(std::move(text));
    return c;
  }
};

// What reading a row can fail on besides a plain column: a column (pg) or a stored JSON value
// (json, the decoder's text). Repository errors turn it into their Postgres or Json case.
struct RowError {
  std::optional<PgError> pg;
  std::string json;
};

// Every row of `result` through `map` (Row -> std::expected<T, X>), in order; the first
// failing row's error. E must be constructible from X.
template <class T, class E, class Map>
std::expected<std::vector<T>, E> map_rows(const QueryResult& result, Map map) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result.size()));
  for (int i = 0; i < result.size(); ++i) {
    auto v = map(result.row(i));
    if (!v) return std::unexpected(E(std::move(v.error())));
    out.push_back(std::move(*v));
  }
  return out;
}

// SQLSTATE 23505; false for any other code and for errors without one.
bool is_unique_violation(const PgError& error);

}  // namespace vostrel_db
