/*
 * Builders copy routing text into long-string headers, and parse_amqp_headers reads it back by
 * name as views. The user_refs list takes two passes: a streaming JSON handler checks its shape
 * and collects pairs, then parse_user_refs_header trims them, refuses empty parts and drops
 * repeats. The handler's nesting counters decide what a parser callback means, and its own wording
 * travels in `problem`, because the parser's error code carries no text.
 */
#include "events/headers.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include "common/utf8.hpp"
#include "common/log.hpp"

#include <unordered_set>

namespace vostrel_events::headers {

constexpr std::string_view kLogTarget = "vostrel_events::headers";

using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// Copies name and value, so the finished table owns its text and the views passed to a builder may
// end once it returns.
amqp::Field text_field(std::string_view name, std::string_view value) {
  return amqp::Field{std::string(name), amqp::FieldValue::long_string(std::string(value))};
}

// SAX reader of the user_refs form. Depth 1 is the outer array, depth 2 an element.
class UserRefsHandler {
 public:
  // boost::json::basic_parser takes these four limits from its handler; the largest size_t in
  // effect lifts them.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::vector<HeaderUserRef> elements;
  std::string problem;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  // An array is the list itself at depth 0 and a two-string element at depth 1. Deeper down it is
  // tolerated only as the value of an unrelated object member, where skip_ counts the nesting
  // while depth_ stays at 2: for "x":[[1]] skip_ goes 1, 2, 1, 0.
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
      // on_string already refuses a third string, so this catches elements that hold too few, such
      // as ["a"] or [].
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
  // An object that ends here unskipped is a list element, since on_object_begin refuses one at
  // depth 0. The username is checked first, so {} is reported as missing `username`.
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return end_skip();
    if (!username_) return refuse(ec, "missing field `username`");
    if (!home_server_) return refuse(ec, "missing field `home_server`");
    elements.push_back(HeaderUserRef{std::move(*username_), std::move(*home_server_)});
    element_ = Element::None;
    return --depth_, true;
  }
  // The parser may deliver a key in pieces, with on_key bringing the last one. Keys inside a
  // skipped value are dropped, so current_key_ goes on naming the outer member.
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
    // A moved-from string has an unspecified value, so it is cleared before the next string is
    // gathered in it.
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

  // The match is exact, so "Username" counts as an unrelated member. JSON puts a key before its
  // value, so current_key_ is already set when a member's value arrives.
  bool member_is_ours() const { return current_key_ == "username" || current_key_ == "home_server"; }

  // Stops the parse: the handler must set `ec` when it returns false. The code itself is generic,
  // as parse_user_refs_header prefers the text in `problem` over it.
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
  // The optional, not an empty text, marks a field as seen, so "username":"" followed by
  // "username":"a" is still a duplicate.
  bool set_once(std::optional<std::string>& slot, std::string value, std::string_view field,
                boost::system::error_code& ec) {
    if (slot) return refuse(ec, fmt::format("duplicate field `{}`", field));
    slot = std::move(value);
    return true;
  }

  // 0 before the list, 1 inside it, 2 inside an element; it goes no higher, because deeper
  // containers are skipped or refused.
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
  // Without a value the header is left out, while an empty text is written as an empty header;
  // parse_amqp_headers reads both back as empty.
  if (user_refs) table.push_back(text_field(kUserRefs, *user_refs));
  return table;
}

amqp::FieldTable build_community_member_headers(std::string_view community_id, std::string_view user_ref,
                                                std::string_view event_type) {
  return {text_field(kEventType, event_type), text_field(kCommunityId, community_id),
          text_field(kUserRef, user_ref)};
}

// Text headers with other names are passed over without a log line. If a name occurs twice, the
// later field overwrites the earlier one.
RoutingHeaders parse_amqp_headers(const amqp::FieldTable& table) {
  RoutingHeaders out;
  for (const amqp::Field& field : table) {
    const amqp::FieldValue& v = field.value;
    bool text = v.kind == amqp::FieldKind::ShortString ||
                (v.kind == amqp::FieldKind::LongString && vostrel_common::utf8::is_valid(v.text));
    if (!text) {
      vostrel_common::log::warn(kLogTarget, "amqp header has unsupported value type",
                                {{"header", field.name}});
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

Result<std::vector<vostrel_models::identity::UserRef>> parse_user_refs_header(std::string_view text) {
  boost::json::basic_parser<UserRefsHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // `false` says that no more input follows, so an unfinished list or an empty text is an error
  // instead of a pause for more.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without complaint, so unread bytes, as in `[] x`,
  // have to be turned into an error here.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    std::string why = parser.handler().problem.empty() ? ec.message() : parser.handler().problem;
    return std::unexpected(
        vostrel_common::ErrorChain(std::move(why)).context("failed to decode user_refs header json"));
  }
  std::vector<vostrel_models::identity::UserRef> out;
  std::unordered_set<std::string> seen;
  for (const HeaderUserRef& e : parser.handler().elements) {
    vostrel_models::identity::UserRef trimmed{std::string(vostrel_common::utf8::trim(e.username)),
                                              std::string(vostrel_common::utf8::trim(e.home_server))};
    // One blank part fails the whole list; earlier users are not returned.
    if (trimmed.username.empty() || trimmed.home_server.empty()) {
      return fail("user_refs header contains empty user identity");
    }
    // The key is formatted before the move below empties `trimmed`. Since it uses trimmed parts,
    // ["a ","h"] and {"username":"a","home_server":"h"} both become "a@h" and yield one user.
    if (seen.insert(fmt::format("{}@{}", trimmed.username, trimmed.home_server)).second) {
      out.push_back(std::move(trimmed));
    }
  }
  return out;
}

}  // namespace vostrel_events::headers
