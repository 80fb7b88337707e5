/*
 * Converts between C++ values and PostgreSQL's binary format. On the way out, Param's factories
 * pair a type OID with the encoded bytes. On the way in, a QueryResult wraps a libpq result, whose
 * column names and types are read once into ResultColumns; Row's typed getters find their column
 * there, check its type and decode the bytes. Decoding failures come back as PgError values of
 * kind Decode. Rows and the view getters borrow from the result, so a QueryResult sharing it must
 * outlive them.
 */
#include "db/pg.hpp"

#include <libpq-fe.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

namespace vostrel_db {
namespace {

// OIDs of PostgreSQL's built-in types, which are the same in every database. Param sends them with
// its values, and Row::column compares them with the type of a result column.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                   kText = 25, kJson = 114, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114,
                   kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802, kTextArray = 1009,
                   kUuidArray = 2951, kVarcharArray = 1015;

// Microseconds between the Unix epoch and PostgreSQL's epoch, 2000-01-01 UTC.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

template <class T>
void put_be(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form keeps the two's complement bits: an int16 of -2 becomes FF FE. The
  // most significant byte goes first, whatever the host's byte order.
  auto u = static_cast<U>(v);
  for (int i = sizeof(T) - 1; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

template <class T>
T get_be(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u;
  // The bytes in a libpq buffer need not be aligned for T, so they are copied instead of read
  // through a cast pointer. The caller must have checked that sizeof(T) bytes are there.
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
  return static_cast<T>(u);
}

PgError decode_error(std::string msg) { return PgError{PgError::Kind::Decode, std::move(msg), {}}; }

// Writes the array header: dimension count, a NULL flag of 0 and the element OID, then for a
// non-empty array its size and lower bound 1. put must write each element as a four-byte length
// and its bytes. A single UUID thus takes 12 + 8 + 4 + 16 = 40 bytes.
template <class Elem, class Put>
std::string encode_array(unsigned elem_oid, std::span<const Elem> v, Put put) {
  std::string out;
  put_be<std::int32_t>(out, v.empty() ? 0 : 1);
  put_be<std::int32_t>(out, 0);
  put_be<std::int32_t>(out, static_cast<std::int32_t>(elem_oid));
  // An empty array has zero dimensions and so no size or bound: the 12-byte header is the whole
  // value.
  if (!v.empty()) {
    put_be<std::int32_t>(out, static_cast<std::int32_t>(v.size()));
    put_be<std::int32_t>(out, 1);
  }
  for (const auto& e : v) put(out, e);
  return out;
}

}  // namespace

std::string PgError::text() const {
  if (sqlstate.empty()) return message;
  return fmt::format("{} (SQLSTATE {})", message, sqlstate);
}

bool PgError::unavailable() const {
  // Tested before the kind: a lost connection would otherwise count as unavailable, and a caller
  // might repeat a write that had already taken effect.
  if (outcome_unknown) return false;
  switch (kind) {
    case Kind::Connect:
    case Kind::Timeout:
    case Kind::Closed: return true;
    case Kind::Cancelled:
    case Kind::Decode: return false;
    case Kind::Statement: break;
  }
  // Reached only for statement errors, where the server's code decides. 53300 (too many
  // connections) counts as unavailable; 23505 (unique violation) does not, since the server did
  // handle the statement.
  return sqlstate == "57014" || sqlstate.starts_with("57P") || sqlstate.starts_with("53") ||
         sqlstate.starts_with("08");
}

// NULL still carries a type. Absent bytes differ from empty ones: text("") is a zero-length
// string, not NULL.
Param Param::null(unsigned oid) { return Param(oid, std::nullopt); }
Param Param::text(std::string_view v) { return Param(kText, std::string(v)); }
Param Param::opt_text(const std::optional<std::string>& v) {
  return v ? text(*v) : null(kText);
}
Param Param::int2(std::int16_t v) {
  std::string s;
  put_be(s, v);
  return Param(kInt2, std::move(s));
}
Param Param::int4(std::int32_t v) {
  std::string s;
  put_be(s, v);
  return Param(kInt4, std::move(s));
}
Param Param::int8(std::int64_t v) {
  std::string s;
  put_be(s, v);
  return Param(kInt8, std::move(s));
}
Param Param::boolean(bool v) { return Param(kBool, std::string(1, v ? '\1' : '\0')); }
Param Param::bytea(std::span<const std::uint8_t> v) {
  return Param(kBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}
Param Param::uuid(const Uuid16& v) {
  return Param(kUuid, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}
Param Param::timestamptz(Timestamp v) {
  std::string s;
  // The wire value counts from 2000, so one second past that epoch is sent as 1000000 and earlier
  // times are negative.
  put_be<std::int64_t>(s, v.time_since_epoch().count() - kPgEpochMicros);
  return Param(kTimestamptz, std::move(s));
}
Param Param::jsonb(std::string_view json) {
  // The binary form of jsonb is a version byte, 1, followed by the JSON text; json_view strips the
  // same byte on reading.
  std::string s(1, '\1');
  s.append(json);
  return Param(kJsonb, std::move(s));
}
Param Param::text_array(std::span<const std::string> v) {
  return Param(kTextArray, encode_array<std::string>(kText, v, [](std::string& out, const std::string& e) {
                 // The length counts bytes, not characters: "é" in UTF-8 is written with length 2.
                 put_be<std::int32_t>(out, static_cast<std::int32_t>(e.size()));
                 out.append(e);
               }));
}
Param Param::uuid_array(std::span<const Uuid16> v) {
  return Param(kUuidArray, encode_array<Uuid16>(kUuid, v, [](std::string& out, const Uuid16& e) {
                 put_be<std::int32_t>(out, 16);
                 out.append(reinterpret_cast<const char*>(e.data()), e.size());
               }));
}

// Column names are views into the result's own memory, so res must stay alive as long as columns
// does. Keeping both in one object, shared by the copies of a QueryResult, ensures that.
struct ResultColumns {
  struct Column {
    std::string_view name;
    unsigned type;
  };

  explicit ResultColumns(std::shared_ptr<pg_result> r) : res(std::move(r)) {
    const int n = PQnfields(res.get());
    columns.reserve(n);
    for (int i = 0; i < n; ++i) columns.push_back(Column{PQfname(res.get(), i), PQftype(res.get(), i)});
  }

  // The first column of exactly this name, as PQfnumber finds a quoted name; -1 when none.
  int find(std::string_view name) const {
    // A linear scan; the comparison is exact, including case, so "Id" does not find "id".
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].name == name) return static_cast<int>(i);
    return -1;
  }

  std::shared_ptr<pg_result> res;
  boost::container::small_vector<Column, 12> columns;
};

// Needs a non-null columns_. The getters call it only after column() has succeeded, which rules
// out a row of an empty QueryResult.
pg_result* Row::result() const { return columns_->res.get(); }

namespace {
PgError null_column(std::string_view name) {
  return decode_error(fmt::format("column \"{}\" is NULL", name));
}

// A value of a fixed-size type whose length is off: a NULL (no bytes), or a bad value.
PgError off_length(pg_result* res, int row, int col, std::string_view name, std::string_view type) {
  // libpq reports length 0 for a NULL, so a NULL in a fixed-size column arrives here and gets its
  // own message.
  if (PQgetisnull(res, row, col)) return null_column(name);
  return decode_error(fmt::format("column \"{}\": bad {} length", name, type));
}
}  // namespace

// Checks in turn that the column exists, that its type is one of oids and, unless allow_null is
// set, that the value is not NULL. The index it returns is valid for this result. The type test
// matters because the bytes carry no type: an int8 and a timestamp are both eight bytes.
std::expected<int, PgError> Row::column(std::string_view name, std::initializer_list<unsigned> oids,
                                        bool allow_null) const {
  const int col = columns_ ? columns_->find(name) : -1;
  if (col < 0) return std::unexpected(decode_error(fmt::format("column \"{}\" not in result", name)));
  const unsigned oid = columns_->columns[col].type;
  bool ok = false;
  for (auto o : oids) ok = ok || o == oid;
  if (!ok)
    return std::unexpected(decode_error(fmt::format("column \"{}\" has unexpected type {}", name, oid)));
  if (!allow_null && PQgetisnull(result(), row_, col)) return std::unexpected(null_column(name));
  return col;
}

bool Row::is_null(std::string_view name) const {
  const int col = columns_ ? columns_->find(name) : -1;
  // A missing column also reads as NULL, so a misspelt name gives true here, while the typed
  // getters report it as an error.
  return col < 0 || PQgetisnull(result(), row_, col);
}

std::expected<std::string, PgError> Row::text(std::string_view name) const {
  auto col = column(name, {kText, kVarchar, kName, kBpchar}, false);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  return std::string(PQgetvalue(res, row_, *col), PQgetlength(res, row_, *col));
}

std::expected<std::optional<std::string>, PgError> Row::opt_text(std::string_view name) const {
  // NULL is allowed through so that it can become an empty optional; a missing column or another
  // type is still an error.
  auto col = column(name, {kText, kVarchar, kName, kBpchar}, true);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  if (PQgetisnull(res, row_, *col)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(PQgetvalue(res, row_, *col), PQgetlength(res, row_, *col)));
}

std::expected<std::int64_t, PgError> Row::integer(std::string_view name) const {
  // A NULL reads as no bytes, which no value of these types is: asked only when the length is off.
  auto col = column(name, {kInt2, kInt4, kInt8}, true);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  const char* p = PQgetvalue(res, row_, *col);
  // The length selects the width, as the types accepted above take 2, 4 and 8 bytes. The signed
  // reads keep the sign when widened: FF FF gives -1.
  switch (PQgetlength(res, row_, *col)) {
    case 2: return get_be<std::int16_t>(p);
    case 4: return get_be<std::int32_t>(p);
    case 8: return get_be<std::int64_t>(p);
    default:
      return std::unexpected(off_length(res, row_, *col, name, "integer"));
  }
}

std::expected<bool, PgError> Row::boolean(std::string_view name) const {
  auto col = column(name, {kBool}, true);  // NULL: as in `integer`
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  if (PQgetlength(res, row_, *col) != 1) return std::unexpected(off_length(res, row_, *col, name, "boolean"));
  return PQgetvalue(res, row_, *col)[0] != 0;
}

std::expected<Uuid16, PgError> Row::uuid(std::string_view name) const {
  auto col = column(name, {kUuid}, true);  // NULL: as in `integer`
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  if (PQgetlength(res, row_, *col) != 16) return std::unexpected(off_length(res, row_, *col, name, "uuid"));
  Uuid16 out;
  std::memcpy(out.data(), PQgetvalue(res, row_, *col), 16);
  return out;
}

// Separates two outcomes of opt_timestamptz: an error is passed on, and an empty optional becomes
// the NULL error.
std::expected<Timestamp, PgError> Row::timestamptz(std::string_view name) const {
  auto v = opt_timestamptz(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(null_column(name));
  return **v;
}

std::expected<std::optional<Timestamp>, PgError> Row::opt_timestamptz(std::string_view name) const {
  // Both types hold microseconds since 2000 in eight bytes; a timestamp without time zone is
  // therefore read as UTC.
  auto col = column(name, {kTimestamptz, kTimestamp}, true);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  // Must precede the length test, which would report a NULL, of length 0, as a bad timestamp.
  if (PQgetisnull(res, row_, *col)) return std::optional<Timestamp>();
  if (PQgetlength(res, row_, *col) != 8)
    return std::unexpected(decode_error(fmt::format("column \"{}\": bad timestamp length", name)));
  auto micros = get_be<std::int64_t>(PQgetvalue(res, row_, *col));
  return std::optional<Timestamp>(Timestamp(std::chrono::microseconds(micros + kPgEpochMicros)));
}

std::expected<std::string_view, PgError> Row::json_view(std::string_view name) const {
  auto col = column(name, {kJsonb, kJson}, false);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  const char* p = PQgetvalue(res, row_, *col);
  const auto len = static_cast<std::size_t>(PQgetlength(res, row_, *col));
  // Only jsonb has the leading version byte; json is plain text and is returned whole. A version
  // other than 1 could have another layout, so it is refused.
  if (PQftype(res, *col) == kJsonb) {
    if (len < 1 || p[0] != 1)
      return std::unexpected(decode_error(fmt::format("column \"{}\": unknown jsonb version", name)));
    return std::string_view(p + 1, len - 1);
  }
  return std::string_view(p, len);
}

std::expected<std::string, PgError> Row::json(std::string_view name) const {
  auto text = json_view(name);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// The view points into the result's memory and may hold zero bytes, so use its size and not a
// terminator. bytea makes an owned copy.
std::expected<std::string_view, PgError> Row::bytea_view(std::string_view name) const {
  auto col = column(name, {kBytea}, false);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  return std::string_view(PQgetvalue(res, row_, *col), PQgetlength(res, row_, *col));
}

std::expected<std::string, PgError> Row::bytea(std::string_view name) const {
  auto bytes = bytea_view(name);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(*bytes);
}

std::expected<std::vector<std::string>, PgError> Row::text_array(std::string_view name) const {
  auto col = column(name, {kTextArray, kVarcharArray}, false);
  if (!col) return std::unexpected(col.error());
  auto* res = result();
  const char* p = PQgetvalue(res, row_, *col);
  const char* end = p + PQgetlength(res, row_, *col);
  auto bad = [&] { return std::unexpected(decode_error(fmt::format("column \"{}\": bad array", name))); };
  // The fixed header takes 12 bytes, and a one-dimensional array adds a size and a lower bound, 20
  // in all. An empty array stops after the 12, so zero dimensions must be handled before the
  // second length test.
  if (end - p < 12) return bad();
  auto ndim = get_be<std::int32_t>(p);
  std::vector<std::string> out;
  if (ndim == 0) return out;
  if (ndim != 1 || end - p < 20) return bad();
  // The element count follows the 12-byte header; the lower bound after it is skipped, so elements
  // are returned in order whatever their index in SQL.
  auto n = get_be<std::int32_t>(p + 12);
  p += 20;
  for (std::int32_t i = 0; i < n; ++i) {
    // Each length is checked against the bytes left before anything is read, so a cut-off value
    // ends in an error and not in a read past the end. For "ab" the step is 4 + 2 bytes.
    if (end - p < 4) return bad();
    auto len = get_be<std::int32_t>(p);
    p += 4;
    // A length of -1 marks a NULL element, which a vector of plain strings cannot represent.
    if (len < 0) return std::unexpected(decode_error(fmt::format("column \"{}\": NULL element", name)));
    if (end - p < len) return bad();
    out.emplace_back(p, len);
    p += len;
  }
  return out;
}

// A null result leaves columns_ empty: size() and affected_rows() then give 0, and reading a
// column from a row gives a Decode error.
QueryResult::QueryResult(std::shared_ptr<pg_result> res)
    : columns_(res ? std::make_shared<const ResultColumns>(std::move(res)) : nullptr) {}

int QueryResult::size() const { return columns_ ? PQntuples(columns_->res.get()) : 0; }

std::uint64_t QueryResult::affected_rows() const {
  if (!columns_) return 0;
  const char* n = PQcmdTuples(columns_->res.get());
  // libpq gives the count as text, empty when the command has none, which reads as 0.
  return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

}  // namespace vostrel_db
