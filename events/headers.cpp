#include "events/headers.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include "events/log.hpp"

#include <unordered_set>

namespace vostrel_events::headers {

using vostrel_common::fail;
using vostrel_common::Result;

namespace {

amqp::Field text_field(std::string_view name, std::string_view value) {
  return amqp::Field{std::string(name), amqp::FieldValue::long_string(std::string(value))};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Length of the Unicode White_Space character at the start (or end) of `s`, 0 when there is none.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the scalar at `i` (input is valid UTF-8: JSON strings are); returns it and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// SAX reader of the user_refs form. Depth 1 is the outer array, depth 2 an element.
class UserRefsHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::vector<HeaderUserRef> elements;
  std::string problem;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return ++depth_, true;
    if (depth_ == 1) {
      element_ = Element::Array;
      parts_.clear();
      return ++depth_, true;
    }
    if (element_ == Element::Object && !member_is_ours()) return skip_ = 1, true;
    return refuse(ec, element_ == Element::Array ? "user reference array holds a non-string element"
                                                 : "user reference member is not a string");
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return end_skip();
    if (depth_ == 2) {
      if (parts_.size() != 2) return refuse(ec, "user reference array must hold exactly two strings");
      elements.push_back(HeaderUserRef{std::move(parts_[0]), std::move(parts_[1])});
      element_ = Element::None;
    }
    return --depth_, true;
  }
  bool on_object_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return refuse(ec, "user_refs must be a JSON array");
    if (depth_ == 1) {
      element_ = Element::Object;
      username_.reset();
      home_server_.reset();
      return ++depth_, true;
    }
    if (element_ == Element::Object && !member_is_ours()) return skip_ = 1, true;
    return refuse(ec, element_ == Element::Array ? "user reference array holds a non-string element"
                                                 : "user reference member is not a string");
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return end_skip();
    if (!username_) return refuse(ec, "missing field `username`");
    if (!home_server_) return refuse(ec, "missing field `home_server`");
    elements.push_back(HeaderUserRef{std::move(*username_), std::move(*home_server_)});
    element_ = Element::None;
    return --depth_, true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) {
      key_.append(s);
      current_key_ = std::move(key_);
      key_.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    text_.append(s);
    std::string value = std::move(text_);
    text_.clear();
    if (depth_ < 2) return refuse(ec, "user_refs must be an array of user references");
    if (element_ == Element::Array) {
      if (parts_.size() == 2) return refuse(ec, "user reference array must hold exactly two strings");
      parts_.push_back(std::move(value));
      return true;
    }
    if (current_key_ == "username") return set_once(username_, std::move(value), "username", ec);
    if (current_key_ == "home_server") return set_once(home_server_, std::move(value), "home_server", ec);
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
  bool on_null(boost::system::error_code& ec) { return scalar(ec); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Element { None, Object, Array };

  bool member_is_ours() const { return current_key_ == "username" || current_key_ == "home_server"; }

  bool refuse(boost::system::error_code& ec, std::string why) {
    if (problem.empty()) problem = std::move(why);
    ec = boost::json::error::syntax;
    return false;
  }
  bool end_skip() {
    --skip_;
    return true;
  }
  // A non-string value: ignored under another member name, refused anywhere else.
  bool scalar(boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    if (depth_ < 2) return refuse(ec, "user_refs must be an array of user references");
    if (element_ == Element::Object && !member_is_ours()) return true;
    return refuse(ec, element_ == Element::Array ? "user reference array holds a non-string element"
                                                 : fmt::format("field `{}` is not a string", current_key_));
  }
  bool set_once(std::optional<std::string>& slot, std::string value, std::string_view field,
                boost::system::error_code& ec) {
    if (slot) return refuse(ec, fmt::format("duplicate field `{}`", field));
    slot = std::move(value);
    return true;
  }

  int depth_ = 0;
  int skip_ = 0;
  Element element_ = Element::None;
  std::string key_;
  std::string current_key_;
  std::string text_;
  std::optional<std::string> username_;
  std::optional<std::string> home_server_;
  std::vector<std::string> parts_;
};

}  // namespace

amqp::FieldTable build_channel_headers(std::string_view community_id, std::string_view channel_id,
                                       std::string_view event_type) {
  return {text_field(kEventType, event_type), text_field(kCommunityId, community_id),
          text_field(kChannelId, channel_id)};
}

amqp::FieldTable build_community_headers(std::string_view community_id, std::string_view event_type) {
  return {text_field(kEventType, event_type), text_field(kCommunityId, community_id)};
}

amqp::FieldTable build_user_status_headers(std::string_view user_ref, std::string_view event_type) {
  return {text_field(kEventType, event_type), text_field(kUserRef, user_ref)};
}

amqp::FieldTable build_direct_message_headers(std::string_view room_id, std::string_view event_type,
                                              std::optional<std::string_view> user_refs) {
  amqp::FieldTable table{text_field(kEventType, event_type), text_field(kRoomId, room_id)};
  if (user_refs) table.push_back(text_field(kUserRefs, *user_refs));
  return table;
}

amqp::FieldTable build_community_member_headers(std::string_view community_id, std::string_view user_ref,
                                                std::string_view event_type) {
  return {text_field(kEventType, event_type), text_field(kCommunityId, community_id),
          text_field(kUserRef, user_ref)};
}

RoutingHeaders parse_amqp_headers(const amqp::FieldTable& table) {
  RoutingHeaders out;
  for (const amqp::Field& field : table) {
    const amqp::FieldValue& v = field.value;
    bool text = v.kind == amqp::FieldKind::ShortString ||
                (v.kind == amqp::FieldKind::LongString && is_valid_utf8(v.text));
    if (!text) {
      log::emit(log::Level::Warn, log::kHeaders, "amqp header has unsupported value type", {{"header", field.name}});
      continue;
    }
    std::string_view value = v.text;
    const std::string& name = field.name;
    if (name == kEventType) {
      out.event_type = value;
    } else if (name == kCommunityId) {
      out.community_id = value;
    } else if (name == kChannelId) {
      out.channel_id = value;
    } else if (name == kRoomId) {
      out.room_id = value;
    } else if (name == kUserRefs) {
      out.user_refs = value;
    } else if (name == kUserRef) {
      out.user_ref = value;
    } else if (name == kBrokerEnvelope) {
      out.broker_envelope = value == "true";
    }
  }
  return out;
}

Result<std::vector<HeaderUserRef>> parse_user_refs_header(std::string_view text) {
  boost::json::basic_parser<UserRefsHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    std::string why = parser.handler().problem.empty() ? ec.message() : parser.handler().problem;
    return std::unexpected(vostrel_common::ErrorChain(std::move(why)).context("failed to decode user_refs header json"));
  }
  std::vector<HeaderUserRef> out;
  std::unordered_set<std::string> seen;
  for (HeaderUserRef& e : parser.handler().elements) {
    HeaderUserRef trimmed{trim_white_space(e.username), trim_white_space(e.home_server)};
    if (trimmed.username.empty() || trimmed.home_server.empty()) {
      return fail("user_refs header contains empty user identity");
    }
    if (seen.insert(fmt::format("{}@{}", trimmed.username, trimmed.home_server)).second) {
      out.push_back(std::move(trimmed));
    }
  }
  return out;
}

}  // namespace vostrel_events::headers
