/*
 * Converts JSON values to typed fields and back, and supplies the error messages and schema pieces
 * that go with them. A codec's read returns either a value or a message from wrong_type or
 * custom_parse, and enclosing readers add with_context as the failure travels outwards. Text is
 * produced along two paths: compact_text renders a value for error messages, while
 * append_json_string writes a string straight into output text. parse_strict goes over its input
 * twice, first to look for repeated keys and then to build the value.
 */
#include "models/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

namespace vostrel_models::json_body {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Shortest round-trip text; a whole number keeps ".0" so it still reads as a float.
std::string double_text(double d) {
  std::string text = fmt::format("{}", d);
  // fmt writes 1e20 as "1e+20"; dropping the plus gives "1e20". Negative exponents keep their
  // sign.
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  // The letters n and i keep "nan" and "inf" from gaining ".0", and e does the same for exponents.
  // 7.0 formats as "7" and becomes "7.0", which sets it apart from the integer 7.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string number_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64: return fmt::format("{}", value.get_int64());
    case boost::json::kind::uint64: return fmt::format("{}", value.get_uint64());
    case boost::json::kind::double_: return double_text(value.get_double());
    // Kinds that are not numbers give empty text; append_compact calls this for the three number
    // kinds only.
    default: return {};
  }
}

// Recurses into arrays and objects, appending to one shared string. Object keys come out in the
// object's own order, not sorted as sorted_object would have them.
void append_compact(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: out += number_text(value); break;
    case boost::json::kind::string: append_escaped(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, entry.key());
        out.push_back(':');
        append_compact(out, entry.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// SAX handler that only watches object keys, one key set per open object.
struct DuplicateKeyHandler {
  // The largest size_t value, so the handler sets no practical size limit of its own; basic_parser
  // reads these constants.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Used as a stack whose back is the innermost open object. {"a":{"a":1}} therefore passes, while
  // {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  std::string key;
  std::optional<std::string> duplicate;

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    open_objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    open_objects.pop_back();
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(boost::json::string_view part, std::size_t, ec_t&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, ec_t& ec) {
    key.append(part.data(), part.size());
    if (!open_objects.back().insert(key).second) {
      duplicate = key;
      ec = boost::json::error::syntax;  // stops the parser; `duplicate` says why
      return false;
    }
    // Without this the next key would be appended to the current one and duplicates would be
    // missed.
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, ec_t&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, ec_t&) { return true; }
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, ec_t&) { return true; }
  bool on_double(double, boost::json::string_view, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

}  // namespace

std::expected<boost::json::value, std::string> parse_strict(std::string_view text) {
  boost::json::basic_parser<DuplicateKeyHandler> checker{boost::json::parse_options{}};
  boost::system::error_code ec;
  // The false says no more text follows, so a truncated document is an error. Text after the first
  // complete value may be left unread here; the full parse below refuses it.
  checker.write_some(false, text.data(), text.size(), ec);
  // Tested before ec, because the handler sets ec too and the caller would otherwise get only a
  // general syntax message.
  if (checker.handler().duplicate) return std::unexpected("duplicate field `" + *checker.handler().duplicate + "`");
  if (ec) return std::unexpected(ec.message());
  // By itself this parse would let the last of two equal keys win; the first pass has already
  // ruled that out.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  return value;
}

std::string compact_text(const boost::json::value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// For a value of the wrong JSON kind or an unknown enumeration name. The found value is written
// out in full: "boolean" and 1 give: Expected input type "boolean", found 1.
ParseError wrong_type(std::string_view type_name, const boost::json::value& found) {
  return ParseError{fmt::format("Expected input type \"{}\", found {}.", type_name, compact_text(found))};
}

// For a value of an accepted kind whose content is refused, so the message gives a reason instead
// of the value.
ParseError custom_parse(std::string_view type_name, std::string_view reason) {
  return ParseError{fmt::format("failed to parse \"{}\": {}", type_name, reason)};
}

// Suffixes pile up from the inside out: a bad element of a boolean list in Foo names
// "list_boolean" first, then "Foo".
ParseError with_context(ParseError error, std::string_view enclosing_type) {
  error.message += fmt::format(" (occurred while parsing \"{}\")", enclosing_type);
  return error;
}

// Returns a reference that stays valid between calls, so read_field can bind a missing property to
// it just as it binds a present one.
const boost::json::value& null_value() {
  static const boost::json::value null;
  return null;
}

// Keys are views, so their text must outlive the call. They must also be distinct: emplace keeps
// the first of two equal keys, and the sort gives equal keys no fixed order.
boost::json::value sorted_object(std::vector<std::pair<std::string_view, boost::json::value>> entries) {
  // Sorts positions, not entries: moving a JSON value costs more than comparing two keys.
  // string_view compares with char_traits<char>, i.e. as unsigned bytes.
  boost::container::small_vector<std::size_t, 16> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Entries keyed "b", "a" start as positions 0, 1 and end as 1, 0. Each position occurs once, so
  // each value is moved from only once.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
  boost::json::object object;
  object.reserve(entries.size());
  for (std::size_t i : order) object.emplace(entries[i].first, std::move(entries[i].second));
  return object;
}

openapi::SchemaRef property_schema(openapi::SchemaRef type_schema, std::string_view description,
                                   bool nullable) {
  // With nothing to lay over the type's schema, a reference stays bare and needs no wrapper.
  if (description.empty() && !nullable) return type_schema;
  if (type_schema.is_reference()) {
    openapi::SchemaRecord wrapper{.nullable = nullable};
    if (!description.empty()) wrapper.description = std::string(description);
    wrapper.all_of.push_back(std::move(type_schema));
    return openapi::SchemaRef::inline_schema(std::move(wrapper));
  }
  // Inline schemas are built afresh for every property, so they can be changed in place.
  openapi::SchemaRecord& record = *type_schema.inline_record;
  if (!description.empty()) record.description = std::string(description);
  // The mark can only be added: a type schema that is already nullable stays so when the property
  // is not.
  record.nullable = record.nullable || nullable;
  return type_schema;
}

// ---- standard codecs ------------------------------------------------------------------------

ParseResult<std::string> Codec<std::string>::read(const boost::json::value& value) {
  // Only a JSON string: a number or boolean taken as text would store `true` or `inf` where the
  // client sent something else.
  if (const auto* text = value.if_string()) return std::string(*text);
  return std::unexpected(wrong_type(type_name(), value));
}
boost::json::value Codec<std::string>::write(const std::string& value) { return boost::json::string(value); }
openapi::SchemaRef Codec<std::string>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::string_schema());
}

namespace {

// The bytes a JSON string escapes: control characters, the quote and the backslash.
constexpr auto kEscaped = [] {
  // With 256 entries, every unsigned byte is a valid index. Bytes from 0x80 up stay false, so
  // UTF-8 text passes through unescaped.
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[c] = true;
  escaped['"'] = escaped['\\'] = true;
  return escaped;
}();

}  // namespace

// The text must not view into `out`, since growing `out` can move its buffer.
void append_json_string(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !kEscaped[static_cast<unsigned char>(text[i])]) ++i;
  if (i == text.size()) {
    // Most texts escape nothing: written in one piece. The size the operation is handed is not
    // used, as this library hands it the grown capacity when the string moves.
    const std::size_t at = out.size();
    // Bytes before `at` are kept, the lambda fills the rest, and its return value becomes the new
    // size; the 2 is for the quotes.
    out.resize_and_overwrite(at + text.size() + 2, [&](char* data, std::size_t) {
      data[at] = '"';
      std::memcpy(data + at + 1, text.data(), text.size());
      data[at + 1 + text.size()] = '"';
      return at + text.size() + 2;
    });
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // the first byte not yet copied
  // Continues from the byte that stopped the first scan. For a"b that is i = 1: "a" is copied, the
  // escaped quote follows, plain becomes 2, and the append after the loop adds "b".
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Only control characters below 0x20 get here, so the upper two hex digits are always 00;
        // 0x1f gives 1 and f.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

ParseResult<bool> Codec<bool>::read(const boost::json::value& value) {
  // The pointer is tested, not the flag, so a JSON false reads as false instead of failing.
  if (const bool* flag = value.if_bool()) return *flag;
  return std::unexpected(wrong_type(type_name(), value));
}
boost::json::value Codec<bool>::write(bool value) { return value; }
openapi::SchemaRef Codec<bool>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::boolean_schema());
}

// A value that is not a number is the wrong type, a negative or fractional number is an invalid
// integer, and anything above 65535 gets the range message.
ParseResult<std::uint16_t> Codec<std::uint16_t>::read(const boost::json::value& value) {
  std::uint64_t number = 0;
  switch (value.kind()) {
    case boost::json::kind::int64:
      // Checked before the cast, which would turn -1 into a huge number and produce the range
      // message instead.
      if (value.get_int64() < 0) return std::unexpected(custom_parse(type_name(), "invalid integer"));
      number = static_cast<std::uint64_t>(value.get_int64());
      break;
    case boost::json::kind::uint64: number = value.get_uint64(); break;
    case boost::json::kind::double_: {
      // A number written with a fraction or exponent, or beyond 64 bits, arrives as a double;
      // it is an integer when it has no fractional part.
      const double d = value.get_double();
      // The negated comparison also refuses NaN, which d < 0.0 would let past. 8e3 is accepted as
      // 8000; 1.5 is refused because its floor is 1.
      if (!(d >= 0.0) || std::floor(d) != d) return std::unexpected(custom_parse(type_name(), "invalid integer"));
      // Converting a double beyond the 64-bit range is undefined, so large values become 65536,
      // the smallest number the range check refuses. 1e20 thus gets the range message.
      number = d > 65535.0 ? 65536 : static_cast<std::uint64_t>(d);
      break;
    }
    default: return std::unexpected(wrong_type(type_name(), value));
  }
  if (number > 65535) {
    return std::unexpected(custom_parse(type_name(), "Only integers from 0 to 65535 are accepted."));
  }
  // Loses nothing, as the number is at most 65535 by now.
  return static_cast<std::uint16_t>(number);
}
boost::json::value Codec<std::uint16_t>::write(std::uint16_t value) { return static_cast<std::uint64_t>(value); }
openapi::SchemaRef Codec<std::uint16_t>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::integer_schema("uint16"));
}

boost::json::value Codec<std::int64_t>::write(std::int64_t value) { return value; }
openapi::SchemaRef Codec<std::int64_t>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::integer_schema("int64"));
}

// Keeps the unsigned kind, so counts above the int64 maximum are written unchanged.
boost::json::value Codec<std::uint64_t>::write(std::uint64_t value) { return value; }
openapi::SchemaRef Codec<std::uint64_t>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::integer_schema("uint64"));
}

openapi::SchemaRef Codec<boost::json::value>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::any_schema());
}

}  // namespace vostrel_models::json_body
