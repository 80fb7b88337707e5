#pragma once
// Typed values of the PostgreSQL layer: the client error with its SQLSTATE, statement
// parameters encoded in the binary wire format, and result rows read by column name.
// Plain value types; a QueryResult shares its libpq result, so copies are cheap.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace vostrel_db {

using Uuid16 = std::array<std::uint8_t, 16>;
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A PostgreSQL client error. `sqlstate` is the server's five-character code when the server
// reported one, empty for connection, time-out and decoding failures.
struct PgError {
  enum class Kind { Connect, Statement, Timeout, Cancelled, Closed, Decode };
  Kind kind = Kind::Statement;
  std::string message;
  std::string sqlstate;
  // A write that commits on its own (an autocommit statement, a COMMIT) was sent and its answer
  // never came: it may have taken effect, so the failure is not one to retry.
  bool outcome_unknown = false;

  // "message" or "message (SQLSTATE xxxxx)"; never holds a password.
  std::string text() const;
  // The database could not serve the statement now: no connection, a deadline passed, the
  // session lost, or the server refusing or cancelling work for its own state (57014 its
  // statement_timeout, 57P0x shutting down, 53xxx out of resources, 08xxx connection). Never
  // for an outcome_unknown write.
  bool unavailable() const;
};

inline bool has_sqlstate(const PgError& e, std::string_view code) { return e.sqlstate == code; }

// One statement parameter: a type OID and the value in binary form (absent for NULL).
class Param {
 public:
  static Param null(unsigned oid);
  static Param text(std::string_view v);
  static Param opt_text(const std::optional<std::string>& v);
  static Param int2(std::int16_t v);
  static Param int4(std::int32_t v);
  static Param int8(std::int64_t v);
  static Param boolean(bool v);
  static Param bytea(std::span<const std::uint8_t> v);
  static Param uuid(const Uuid16& v);
  static Param timestamptz(Timestamp v);
  // `json` must be JSON text; it is sent as a jsonb value.
  static Param jsonb(std::string_view json);
  // One-dimensional arrays in binary form, so no element can alter the array's shape.
  static Param text_array(std::span<const std::string> v);
  static Param uuid_array(std::span<const Uuid16> v);

  unsigned oid() const { return oid_; }
  const std::optional<std::string>& bytes() const { return bytes_; }

 private:
  Param(unsigned oid, std::optional<std::string> bytes) : oid_(oid), bytes_(std::move(bytes)) {}
  unsigned oid_;
  std::optional<std::string> bytes_;
};

// Builds a parameter list. (Braced lists inside co_await expressions trip g++ 12.)
template <class... P>
std::vector<Param> params(P&&... p) {
  std::vector<Param> v;
  v.reserve(sizeof...(p));
  (v.push_back(std::forward<P>(p)), ...);
  return v;
}

class QueryResult;
struct ResultColumns;

// A row of a result; reads columns by name. A missing column, a NULL where a value is
// required, or a column of another type gives a Decode error.
class Row {
 public:
  bool is_null(std::string_view column) const;
  std::expected<std::string, PgError> text(std::string_view column) const;
  std::expected<std::optional<std::string>, PgError> opt_text(std::string_view column) const;
  // Any of int2, int4, int8.
  std::expected<std::int64_t, PgError> integer(std::string_view column) const;
  std::expected<bool, PgError> boolean(std::string_view column) const;
  std::expected<Uuid16, PgError> uuid(std::string_view column) const;
  std::expected<Timestamp, PgError> timestamptz(std::string_view column) const;
  std::expected<std::optional<Timestamp>, PgError> opt_timestamptz(std::string_view column) const;
  // jsonb or json, as JSON text.
  std::expected<std::string, PgError> json(std::string_view column) const;
  // The same text in place, valid while the result lives (no copy).
  std::expected<std::string_view, PgError> json_view(std::string_view column) const;
  std::expected<std::string, PgError> bytea(std::string_view column) const;
  std::expected<std::string_view, PgError> bytea_view(std::string_view column) const;  // in place
  std::expected<std::vector<std::string>, PgError> text_array(std::string_view column) const;

 private:
  friend class QueryResult;
  Row(const ResultColumns* columns, int row) : columns_(columns), row_(row) {}
  std::expected<int, PgError> column(std::string_view name, std::initializer_list<unsigned> oids,
                                     bool allow_null) const;
  pg_result* result() const;
  const ResultColumns* columns_;
  int row_;
};

// The rows of one statement and its affected-row count.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(std::shared_ptr<pg_result> res);
  int size() const;
  bool empty() const { return size() == 0; }
  Row row(int i) const { return Row(columns_.get(), i); }
  // Rows changed by INSERT, UPDATE or DELETE; 0 for other statements.
  std::uint64_t affected_rows() const;

 private:
  // The result, with its columns' names and types read once: a row finds each column by name.
  std::shared_ptr<const ResultColumns> columns_;
};

}  // namespace vostrel_db
