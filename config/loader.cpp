/*
 * Finds a configuration file, reads it into one tree of values whatever its format, lays
 * environment variables over that tree and maps the result onto the typed record. load_config
 * keeps these steps in this order: the environment comes after the file so that it wins, and
 * before the mapping so that it can supply required keys the file leaves out. The environment and
 * INI files deliver only text, so the converters accept text as well as typed values. Errors
 * travel as Result, and the first one ends the load with the dotted path of the key or the name of
 * the file or variable.
 */
#include "config/loader.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "config/text_readers.hpp"

// The process environment as POSIX provides it, an array of "NAME=value" strings ended by a null
// pointer.
extern char** environ;

namespace vostrel_config {

namespace {

using vostrel_common::fail;
using vostrel_common::Result;
namespace fs = std::filesystem;

// Compared with the lower-cased variable name, so it has to stay in lower case itself; VOSTREL_
// and vostrel_ both match.
constexpr std::string_view kEnvPrefix = "vostrel_";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass the
  // single-byte test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // The leading bits of the first byte give the length. A stray continuation byte matches none of
  // the patterns and gives 0, as does a sequence cut off by the end of the text.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Joins the payload bits, six from each continuation byte: E2 82 AC gives 0x2, then 0x82, then
  // 0x20AC.
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    // Must be tested before the step forward: adding 0 would loop forever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // Each bad byte becomes one U+FFFD and only that byte is skipped, so reading picks up again
      // at the next valid character: E2 82 41 gives two replacements and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is defined only for values that fit unsigned char (and EOF), hence the parameter type.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects the extension without its dot and in lower case; "TOML" is not recognised.
std::optional<Format> format_of_extension(std::string_view ext) {
  if (ext == "toml") return Format::Toml;
  if (ext == "json") return Format::Json;
  if (ext == "yaml" || ext == "yml") return Format::Yaml;
  if (ext == "ini") return Format::Ini;
  if (ext == "ron") return Format::Ron;
  if (ext == "json5") return Format::Json5;
  return std::nullopt;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  // The error_code overload returns false for a path that cannot be examined, where the other one
  // would throw.
  return fs::is_regular_file(p, ec);
}

// ---- environment overlay ----

struct PathStep {
  std::string key;
  // Unset for a plain key. A negative subscript counts from the end of the list.
  std::optional<long long> index;
};

// Splits the part of a variable name after the prefix at each double underscore; single
// underscores belong to the key. "tls__subject_alt_names[0]" gives the steps tls and
// subject_alt_names with index 0. An empty or malformed component gives nullopt, and apply_env
// then ignores the variable. A result that is returned holds at least one step.
std::optional<std::vector<PathStep>> key_path(std::string_view rest) {
  std::vector<PathStep> steps;
  size_t start = 0;
  while (true) {
    size_t sep = rest.find("__", start);
    std::string_view comp = rest.substr(start, sep == std::string_view::npos ? sep : sep - start);
    PathStep step;
    size_t open = comp.find('[');
    // With no bracket `open` is npos, and substr then takes the whole component.
    std::string_view name = comp.substr(0, open);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return std::nullopt;
    }
    step.key = std::string(name);
    if (open != std::string_view::npos) {
      std::string_view sub = comp.substr(open);
      // The shortest subscript is a bracket pair around one character, and nothing may follow it.
      if (sub.size() < 3 || sub.back() != ']') return std::nullopt;
      std::string_view digits = sub.substr(1, sub.size() - 2);
      long long idx = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
      // The number must fill the brackets, so "[0][1]" is refused because "0][1" is not a number:
      // one subscript per component. A minus sign is read, a plus sign is not.
      if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
      step.index = idx;
    }
    steps.push_back(std::move(step));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return steps;
}

// Writes `leaf` at the path, turning whatever stands in the way into tables (or lists for subscripts).
void set_path(Table& root, const std::vector<PathStep>& steps, Value leaf) {
  // `cur` is the slot the current step has reached and `table` the one in which the next key is
  // looked up. `steps` must not be empty, since `cur` is dereferenced at the end.
  Value* cur = nullptr;
  Table* table = &root;
  for (size_t i = 0; i < steps.size(); ++i) {
    const PathStep& s = steps[i];
    // operator[] creates a missing key, so the path need not exist in the file.
    cur = &(*table)[s.key];
    if (s.index) {
      // Anything other than a list is dropped here, along with its contents.
      if (!std::holds_alternative<List>(cur->v)) cur->v = List{};
      auto& list = std::get<List>(cur->v);
      long long idx = *s.index;
      // With three elements, -1 becomes 2 and -4 becomes -1, which addresses nothing.
      if (idx < 0) idx += static_cast<long long>(list.size());
      if (idx < 0) return;  // before the first element: nothing to address
      // Writing to [3] of a one-element list leaves elements 1 and 2 null, which as_text_list
      // later refuses unless other variables fill them. The slot's address is taken only after the
      // resize, which may move the elements.
      if (static_cast<size_t>(idx) >= list.size()) list.resize(static_cast<size_t>(idx) + 1);
      cur = &list[static_cast<size_t>(idx)];
    }
    // Only steps before the last need a table to go on from; the last slot takes the leaf whatever
    // it held.
    if (i + 1 < steps.size()) {
      if (!std::holds_alternative<Table>(cur->v)) cur->v = Table{};
      table = &std::get<Table>(cur->v);
    }
  }
  *cur = std::move(leaf);
}

// ---- mapping ----

std::string joined(std::string_view section, std::string_view key) {
  return key.empty() ? std::string(section) : fmt::format("{}.{}", section, key);
}

vostrel_common::ErrorChain invalid_type(std::string_view path, std::string_view expected) {
  return vostrel_common::ErrorChain(fmt::format("invalid type for `{}`: expected {}", path, expected));
}

vostrel_common::ErrorChain missing(std::string_view path) {
  return vostrel_common::ErrorChain(fmt::format("missing configuration field `{}`", path));
}

// Scalars of every kind are accepted, so an unquoted number or true in the file can serve as text.
// Null, lists and tables are errors.
Result<std::string> as_text(const Value& v, std::string_view path) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v.v)) return fmt::format("{}", *d);
  return std::unexpected(invalid_type(path, "a string"));
}

// Any number other than zero is true, but text must be one of the listed words in any case: the
// number 2 is true while the text "2" is an error.
Result<bool> as_bool(const Value& v, std::string_view path) {
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return *i != 0;
  if (auto* d = std::get_if<double>(&v.v)) return *d != 0.0;
  if (auto* s = std::get_if<std::string>(&v.v)) {
    std::string l = lower(*s);
    if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
    if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  }
  return std::unexpected(invalid_type(path, "a boolean"));
}

// A whole number from `min` to `max`; an environment value is its decimal text. `what` names the
// range in the error.
Result<std::int64_t> as_whole_number(const Value& v, std::string_view path, std::int64_t min, std::int64_t max,
                                     std::string_view what) {
  // Stays empty for every other kind, so a floating-point 80.0 is refused. Text has to be a
  // decimal number from end to end: "80" is read, while " 80", "+80" and "80ms" are not.
  std::optional<std::int64_t> n;
  if (auto* i = std::get_if<std::int64_t>(&v.v)) {
    n = *i;
  } else if (auto* s = std::get_if<std::string>(&v.v)) {
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
    if (ec == std::errc() && end == s->data() + s->size()) n = parsed;
  }
  if (!n || *n < min || *n > max) return std::unexpected(invalid_type(path, what));
  return *n;
}

Result<std::uint16_t> as_port(const Value& v, std::string_view path) {
  auto n = as_whole_number(v, path, 0, 65535, "a port number from 0 to 65535");
  if (!n) return std::unexpected(std::move(n.error()));
  // The range check above makes this cast lossless.
  return static_cast<std::uint16_t>(*n);
}

Result<std::optional<std::chrono::milliseconds>> as_millis(const Value& v, std::string_view path) {
  // Zero is outside the range, so it cannot be used to switch a timeout off. The upper limit is 24
  // hours.
  auto n = as_whole_number(v, path, 1, 86'400'000, "a number of milliseconds from 1 to 86400000");
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::chrono::milliseconds>(*n);
}

Result<std::optional<std::uint64_t>> as_count(const Value& v, std::string_view path) {
  // The upper limit, 2 to the power of 32, is itself allowed and needs more than 32 bits.
  auto n = as_whole_number(v, path, 0, std::int64_t{1} << 32, "a whole number from 0 to 4294967296");
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

Result<std::vector<std::string>> as_text_list(const Value& v, std::string_view path) {
  auto* l = std::get_if<List>(&v.v);
  // Text is not split into items, so an environment variable has to set single elements, such as
  // VOSTREL_TLS__SUBJECT_ALT_NAMES[0].
  if (l == nullptr) return std::unexpected(invalid_type(path, "a sequence"));
  std::vector<std::string> out;
  for (size_t i = 0; i < l->size(); ++i) {
    // The index goes into the path, so an error names the element, as in
    // `tls.subject_alt_names[1]`.
    auto t = as_text((*l)[i], fmt::format("{}[{}]", path, i));
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::map<std::string, std::string>> as_text_map(const Value& v, std::string_view path) {
  auto* t = std::get_if<Table>(&v.v);
  if (t == nullptr) return std::unexpected(invalid_type(path, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : *t) {
    // Entries set through the environment have lower-case keys, because apply_env lowers the whole
    // name; keys from the file keep their case.
    auto s = as_text(e, joined(path, k));
    if (!s) return std::unexpected(s.error());
    out.emplace(k, std::move(*s));
  }
  return out;
}

// One section of the tree: absent (an error when `required`), or a table (anything else is the
// wrong kind).
Result<const Table*> section(const Table& root, std::string_view name, bool required = false) {
  // The pointer returned leads into `root`, which must outlive it and stay unchanged while it is
  // used. An optional section that is absent or null is a success holding nullptr, not an error.
  auto it = root.find(name);
  if (it == root.end() || it->second.is_null()) {
    if (required) return std::unexpected(missing(name));
    return nullptr;
  }
  if (auto* t = std::get_if<Table>(&it->second.v)) return t;
  return std::unexpected(invalid_type(name, "a table"));
}

const Value* key(const Table* sec, std::string_view name) {
  // Accepting a null section lets the caller read the optional keys of an absent one without a
  // check of its own.
  if (sec == nullptr) return nullptr;
  auto it = sec->find(name);
  if (it == sec->end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// Reads an optional key through `convert` into `out`; absent or null leaves `out` alone.
template <class T, class F>
Result<void> optional_key(const Table* sec, std::string_view sname, std::string_view name, F convert,
                          T& out) {
  const Value* v = key(sec, name);
  if (v == nullptr) return {};
  auto r = convert(*v, joined(sname, name));
  if (!r) return std::unexpected(r.error());
  // Reached only after a successful conversion, so a failing one leaves `out` as it was too.
  out = std::move(*r);
  return {};
}

// `sec` must not be null, since it is searched again when the key is missing; callers get it from
// section() with `required` set.
template <class T, class F>
Result<void> required_key(const Table* sec, std::string_view sname, std::string_view name, F convert,
                          T& out) {
  const Value* v = key(sec, name);
  if (v == nullptr) {
    // A present null is a value of the wrong kind, not a missing key.
    auto it = sec->find(name);
    if (it != sec->end()) return std::unexpected(invalid_type(joined(sname, name), "a value"));
    return std::unexpected(missing(joined(sname, name)));
  }
  auto r = convert(*v, joined(sname, name));
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Leaves the enclosing function with the error when the Result holds one. The do/while makes it a
// single statement, and the commas of a call passed in do no harm because they stand inside that
// call's parentheses.
#define VOSTREL_TRY(expr)                                          \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

Result<Table> parse_document(Format format, std::string_view text) {
  switch (format) {
    case Format::Toml:
      return detail::parse_toml(text);
    case Format::Json:
      return detail::parse_json(text);
    case Format::Yaml:
      return detail::parse_yaml(text);
    case Format::Ini:
      return detail::parse_ini(text);
    case Format::Ron:
      return detail::parse_ron(text);
    case Format::Json5:
      return detail::parse_json5(text);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new format is not handled.
  return fail("unknown format");
}

// Variables are applied in the order given, so a later one overrides an earlier one with the same
// path; names that differ only in case have the same path.
Result<void> apply_env(Table& tree, const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) {
    if (!valid_utf8(name)) continue;
    std::string lname = lower(name);
    if (!lname.starts_with(kEnvPrefix)) continue;
    // Tested only after the prefix, so that a variable belonging to some other program cannot stop
    // the load, whatever bytes it holds.
    if (!valid_utf8(value)) {
      return fail(fmt::format("environment variable {} does not hold valid UTF-8", name));
    }
    auto steps = key_path(std::string_view(lname).substr(kEnvPrefix.size()));
    if (!steps) continue;
    // The value is stored as text even when it looks like a number, and map_config converts it to
    // the type of its key.
    set_path(tree, *steps, Value{value});
  }
  return {};
}

Result<VostrelConfig> map_config(const Table& root) {
  VostrelConfig cfg;
  // Sections in declaration order, and inside each its keys in declaration order: the first
  // missing or mistyped one is reported.
  auto text = [](const Value& v, std::string_view p) { return as_text(v, p); };
  // Wraps the text so that a key set to an empty string can still be told from one that is not
  // set.
  auto opt_text = [](const Value& v, std::string_view p) -> Result<std::optional<std::string>> {
    auto t = as_text(v, p);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  };

  // An optional section: when it is absent the pointer is null and each optional_key below does
  // nothing, leaving the record's initial values.
  auto tls = section(root, "tls");
  if (!tls) return std::unexpected(tls.error());
  VOSTREL_TRY(optional_key(*tls, "tls", "auto_generate", as_bool, cfg.tls.auto_generate));
  VOSTREL_TRY(optional_key(*tls, "tls", "cert_path", opt_text, cfg.tls.cert_path_setting));
  VOSTREL_TRY(optional_key(*tls, "tls", "key_path", opt_text, cfg.tls.key_path_setting));
  auto opt_list = [](const Value& v, std::string_view p) -> Result<std::optional<std::vector<std::string>>> {
    auto l = as_text_list(v, p);
    if (!l) return std::unexpected(l.error());
    return std::optional<std::vector<std::string>>(std::move(*l));
  };
  VOSTREL_TRY(optional_key(*tls, "tls", "subject_alt_names", opt_list, cfg.tls.subject_alt_names));

  // The pairs hold pointers into `cfg`, so writing through `target` fills the record itself.
  for (auto [name, target] :
       {std::pair{"subscribe", &cfg.subscribe.instance_id}, std::pair{"voice", &cfg.voice.instance_id},
        std::pair{"video", &cfg.video.instance_id}}) {
    auto sec = section(root, name);
    if (!sec) return std::unexpected(sec.error());
    VOSTREL_TRY(optional_key(*sec, name, "instance_id", opt_text, *target));
  }
  // Voice and video take the same four clock keys, each into its own record.
  for (auto [name, clocks] : {std::pair{"voice", &cfg.voice.clocks}, std::pair{"video", &cfg.video.clocks}}) {
    auto sec = section(root, name);
    if (!sec) return std::unexpected(sec.error());
    VOSTREL_TRY(optional_key(*sec, name, "ping_interval_ms", as_millis, clocks->ping_interval));
    VOSTREL_TRY(optional_key(*sec, name, "pong_window_ms", as_millis, clocks->pong_window));
    VOSTREL_TRY(optional_key(*sec, name, "liveness_timeout_ms", as_millis, clocks->liveness_timeout));
    VOSTREL_TRY(optional_key(*sec, name, "hangup_delay_ms", as_millis, clocks->hangup_delay));
  }

  auto wt = section(root, "webtransport");
  if (!wt) return std::unexpected(wt.error());
  VOSTREL_TRY(optional_key(*wt, "webtransport", "public_authority", opt_text,
                           cfg.webtransport.public_authority_setting));
  VOSTREL_TRY(optional_key(*wt, "webtransport", "authentication_timeout_ms", as_millis,
                           cfg.webtransport.authentication_timeout_setting));
  VOSTREL_TRY(optional_key(*wt, "webtransport", "max_unauthenticated_bytes", as_count,
                           cfg.webtransport.max_unauthenticated_bytes_setting));
  VOSTREL_TRY(optional_key(*wt, "webtransport", "max_sessions_per_source", as_count,
                           cfg.webtransport.max_sessions_per_source_setting));

  auto standalone = section(root, "standalone");
  if (!standalone) return std::unexpected(standalone.error());
  VOSTREL_TRY(optional_key(*standalone, "standalone", "api_port", as_port, cfg.standalone.api_port));

  // A required section: if it is missing the error names `database`, and if only the key is
  // missing, `database.url`. The check also gives required_key the non-null pointer it needs.
  auto db = section(root, "database", true);
  if (!db) return std::unexpected(db.error());
  VOSTREL_TRY(required_key(*db, "database", "url", text, cfg.database.url));

  auto mq = section(root, "rabbitmq", true);
  if (!mq) return std::unexpected(mq.error());
  VOSTREL_TRY(required_key(*mq, "rabbitmq", "url", text, cfg.rabbitmq.url));

  auto auth = section(root, "auth", true);
  if (!auth) return std::unexpected(auth.error());
  VOSTREL_TRY(required_key(*auth, "auth", "server_domain", text, cfg.auth.server_domain));
  VOSTREL_TRY(required_key(*auth, "auth", "active_signing_key_id", text, cfg.auth.active_signing_key_id));
  // The keys of this table are free, so each entry is taken over under its own name and its value
  // read as text.
  VOSTREL_TRY(required_key(*auth, "auth", "jwt_signing_keys", as_text_map, cfg.auth.jwt_signing_keys));
  VOSTREL_TRY(optional_key(*auth, "auth", "bootstrap_password", text, cfg.auth.bootstrap_password));

  auto os = section(root, "object_storage", true);
  if (!os) return std::unexpected(os.error());
  // The section is required, but this key may be left out.
  VOSTREL_TRY(optional_key(*os, "object_storage", "url", opt_text, cfg.object_storage.url));
  VOSTREL_TRY(required_key(*os, "object_storage", "region", text, cfg.object_storage.region));
  VOSTREL_TRY(required_key(*os, "object_storage", "bucket", text, cfg.object_storage.bucket));
  VOSTREL_TRY(required_key(*os, "object_storage", "access_key_id", text, cfg.object_storage.access_key_id));
  VOSTREL_TRY(
      required_key(*os, "object_storage", "secret_access_key", text, cfg.object_storage.secret_access_key));
  VOSTREL_TRY(
      optional_key(*os, "object_storage", "force_path_style", as_bool, cfg.object_storage.force_path_style));
  VOSTREL_TRY(optional_key(*os, "object_storage", "connect_timeout_ms", as_millis, cfg.object_storage.connect_timeout));
  VOSTREL_TRY(
      optional_key(*os, "object_storage", "first_byte_timeout_ms", as_millis, cfg.object_storage.first_byte_timeout));
  VOSTREL_TRY(optional_key(*os, "object_storage", "transfer_timeout_ms_per_mib", as_millis,
                           cfg.object_storage.transfer_timeout_per_mib));
  return cfg;
}

Result<VostrelConfig> load_config(std::string_view path,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  fs::path p{std::string(path)};
  std::optional<Format> format;
  fs::path found;
  // `path` may name the file itself or leave out the extension. A file that exists under the exact
  // name is taken, and an unsupported extension is then an error, even if a file with a supported
  // one added lies beside it.
  if (is_regular(p)) {
    std::string ext = p.extension().string();
    // extension() includes the leading dot, which format_of_extension does not expect.
    if (!ext.empty()) ext.erase(0, 1);
    format = format_of_extension(ext);
    if (!format) return fail(fmt::format("configuration file {} is not of a supported file format", path));
    found = p;
  } else {
    // The order is the priority: with both app.toml and app.json present, app.toml is read and the
    // other ignored. The extension is added to the full name, so "app.prod" is looked for as
    // "app.prod.toml".
    for (std::string_view ext : {"toml", "json", "yaml", "yml", "ini", "ron", "json5"}) {
      fs::path candidate{fmt::format("{}.{}", path, ext)};
      if (is_regular(candidate)) {
        format = format_of_extension(ext);
        found = candidate;
        break;
      }
    }
    if (!format) return fail(fmt::format("configuration file {} not found", path));
  }

  std::ifstream in(found, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tests `in` and not `buf`: copying an empty file sets the fail bit of `buf`, but an empty file
  // is no read error. A file that could not be opened has already failed `in`.
  if (!in) return fail(fmt::format("configuration file {} could not be read", found.string()));
  std::string raw = buf.str();
  // Drops a UTF-8 byte order mark, so that it does not reach the readers as part of the first key.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
  // Bad bytes in the file are replaced, whereas in an environment value they are an error.
  std::string text = to_valid_utf8(raw);

  auto tree = parse_document(*format, text);
  if (!tree) {
    std::error_code ec;
    // The message shows the path relative to the working directory, or the path as found when that
    // cannot be worked out.
    fs::path shown = fs::proximate(found, ec);
    if (ec) shown = found;
    return fail(fmt::format("{} in {}", tree.error().message(), shown.string()));
  }
  VOSTREL_TRY(apply_env(*tree, env));
  return map_config(*tree);
}

Result<VostrelConfig> load_config(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> env;
  // `environ` itself may be null, for example after clearenv, so it is tested as well as each
  // entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives A and
    // "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return load_config(path, env);
}

}  // namespace vostrel_config
