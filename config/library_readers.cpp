// TOML, YAML, JSON and INI through their libraries; every throw is caught here.
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <ini.h>
#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include <toml++/toml.h>

#include "config/text_readers.hpp"

namespace vostrel_config::detail {

namespace {

using vostrel_common::Result;

// ---- TOML ----

Value from_toml(const toml::node& n) {
  // Each as_ call gives null unless the node is of that kind, so the order of these six tests does
  // not matter, and what passes them all is a date, a time or a date-time.
  if (auto* t = n.as_table()) {
    Table out;
    for (auto&& [k, v] : *t) out.emplace(std::string(k.str()), from_toml(v));
    return Value{std::move(out)};
  }
  if (auto* a = n.as_array()) {
    List out;
    for (auto&& v : *a) out.push_back(from_toml(v));
    return Value{std::move(out)};
  }
  if (auto* s = n.as_string()) return Value{std::string(s->get())};
  if (auto* i = n.as_integer()) return Value{static_cast<std::int64_t>(i->get())};
  if (auto* d = n.as_floating_point()) return Value{d->get()};
  if (auto* b = n.as_boolean()) return Value{b->get()};
  // Dates and times become their TOML text.
  std::ostringstream os;
  // visit hands the node over as its concrete type, so the lambda has to compile for every TOML
  // kind although only dates and times get this far.
  n.visit([&](auto&& v) { os << v; });
  return Value{os.str()};
}

// ---- YAML ----

bool yaml_null(const std::string& s) {
  // Asked only about plain scalars, so a quoted "null" or "" stays text.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Plain scalars are typed by the YAML 1.2 core schema; quoted ones stay text.
Value yaml_scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". An explicit tag differs from
  // "?" too, so `!!int 5` comes out as the text "5".
  if (n.Tag() != "?") return Value{s};
  if (yaml_null(s)) return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value{true};
  if (s == "false" || s == "False" || s == "FALSE") return Value{false};
  std::string_view body = s;
  bool negative = false;
  // The sign is taken off first because from_chars accepts no leading plus; `negative` puts it
  // back on the result.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto whole_int = [&](std::string_view digits, int base) -> std::optional<Value> {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // The whole text must be used up. A number too large for 64 bits fails here and goes on to the
    // floating-point step, so 9223372036854775808 becomes a double.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return Value{negative ? -v : v};
  };
  // Hexadecimal and octal take no sign: 0x1F is 31 and 0o17 is 15, but -0x10 fails the decimal
  // attempt at the x and ends as text.
  if (body.starts_with("0x") && !negative && s[0] != '+') {
    if (auto v = whole_int(body.substr(2), 16)) return *v;
  } else if (body.starts_with("0o") && !negative && s[0] != '+') {
    if (auto v = whole_int(body.substr(2), 8)) return *v;
  } else if (auto v = whole_int(body, 10)) {
    return *v;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value{negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity()};
  }
  // Compared with the sign still on, so "-.nan" is not a NaN but text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value{std::numeric_limits<double>::quiet_NaN()};
  // from_chars would also read "inf" and "nan", so only these characters may reach it, with at
  // least one digit among them. 1e3 gives 1000.0; 1.2.3 passes the scan but is not used up, and
  // stays text.
  bool has_digit = false;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return Value{s};
    }
  }
  if (has_digit) {
    double d = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ec == std::errc() && p == body.data() + body.size()) return Value{negative ? -d : d};
  }
  return Value{s};
}

Value from_yaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Table out;
      for (auto it = n.begin(); it != n.end(); ++it) {
        // Keys are not typed: 8080 or true as a key is kept as written, and a key that is itself a
        // list or map becomes its YAML text. With insert_or_assign the later of two equal keys
        // wins.
        std::string key = it->first.IsScalar() ? it->first.Scalar() : YAML::Dump(it->first);
        out.insert_or_assign(std::move(key), from_yaml(it->second));
      }
      return Value{std::move(out)};
    }
    case YAML::NodeType::Sequence: {
      List out;
      for (auto&& v : n) out.push_back(from_yaml(v));
      return Value{std::move(out)};
    }
    case YAML::NodeType::Scalar:
      return yaml_scalar(n);
    default:
      return Value{};
  }
}

// ---- JSON ----

Value from_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      Table out;
      for (auto&& kv : v.get_object()) out.insert_or_assign(std::string(kv.key()), from_json(kv.value()));
      return Value{std::move(out)};
    }
    case boost::json::kind::array: {
      List out;
      for (auto&& e : v.get_array()) out.push_back(from_json(e));
      return Value{std::move(out)};
    }
    case boost::json::kind::string:
      return Value{std::string(v.get_string())};
    case boost::json::kind::int64:
      return Value{v.get_int64()};
    case boost::json::kind::uint64:
      // The parser uses this kind only for whole numbers above the signed 64-bit maximum. As a
      // double such a number may be rounded, and as_whole_number in the loader refuses it.
      return Value{static_cast<double>(v.get_uint64())};
    case boost::json::kind::double_:
      return Value{v.get_double()};
    case boost::json::kind::bool_:
      return Value{v.get_bool()};
    case boost::json::kind::null:
      return Value{};
  }
  return Value{};
}

// ---- INI ----

struct IniState {
  Table top;
};

// Called by inih for each key it reads, with the table under construction in `user`. A result of 0
// would count as an error, so every path returns 1. Keys ahead of the first section go into the
// top table.
int ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<IniState*>(user);
  Table* target = &st->top;
  if (section != nullptr && *section != '\0') {
    // try_emplace keeps a table that is already there, so a section opened twice is merged. A
    // plain top-level key of the same name is replaced by the table.
    auto [it, inserted] = st->top.try_emplace(section, Value{Table{}});
    if (!std::holds_alternative<Table>(it->second.v)) it->second = Value{Table{}};
    target = &std::get<Table>(it->second.v);
  }
  if (name == nullptr) return 1;
  std::string v = value != nullptr ? value : "";
  auto it = target->find(name);
  // inih reports an indented continuation line as the same key again: join the lines.
  if (it != target->end() && std::holds_alternative<std::string>(it->second.v)) {
    // A key written twice in a section looks the same as a continuation, so "a = 1" and "a = 2"
    // give "1\n2".
    std::get<std::string>(it->second.v) += "\n" + v;
  } else {
    // INI values are stored as text; the loader's converters turn them into numbers and booleans.
    target->insert_or_assign(name, Value{std::move(v)});
  }
  return 1;
}

}  // namespace

Result<Table> parse_toml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return std::get<Table>(from_toml(t).v);
  } catch (const toml::parse_error& e) {
    // parse_error is itself a std::exception, so this handler has to come first or the position
    // would be lost from the message.
    const auto& b = e.source().begin;
    return vostrel_common::fail(fmt::format("{} at line {} column {}", e.description(), b.line, b.column));
  } catch (const std::exception& e) {
    return vostrel_common::fail(e.what());
  }
}

Result<Table> parse_yaml(std::string_view text) {
  try {
    // LoadAll rather than Load, which would read the first document and pass over the rest in
    // silence.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.empty()) return Table{};
    if (docs.size() > 1) return vostrel_common::fail("more than one YAML document");
    const YAML::Node& doc = docs.front();
    // A document with no content counts as an empty table, like an empty file; missing sections
    // are then reported by the mapping.
    if (doc.IsNull()) return Table{};
    if (!doc.IsMap()) return vostrel_common::fail("the top level must be a table");
    return std::get<Table>(from_yaml(doc).v);
  } catch (const std::exception& e) {
    return vostrel_common::fail(e.what());
  }
}

Result<Table> parse_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return vostrel_common::fail(ec.message());
  // Checked before std::get, which throws when the value holds another kind.
  if (!v.is_object()) return vostrel_common::fail("the top level must be a table");
  return std::get<Table>(from_json(v).v);
}

Result<Table> parse_ini(std::string_view text) {
  IniState st;
  // inih needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  int rc = ini_parse_string(copy.c_str(), ini_handler, &st);
  // inih returns the line of the first error as a positive number, and a negative one when it
  // could not work at all.
  if (rc > 0) return vostrel_common::fail(fmt::format("syntax error at line {}", rc));
  if (rc < 0) return vostrel_common::fail("INI reader failed");
  // A member is not moved implicitly on return, so without std::move the table would be copied.
  return std::move(st.top);
}

}  // namespace vostrel_config::detail
