#pragma once
// What channel chat and direct messages share: ids in paths, the history page cursor and size,
// the message form (JSON `payload` and an optional `file`), attachment metadata and the
// download answer, and the operation groups' OpenAPI refinements (id paths, paging queries,
// multipart bodies, byte answers).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/group.hpp"
#include "storage/object_storage.hpp"
#include "api/reply.hpp"
#include "common/time_text.hpp"
#include "db/chat_message.hpp"
#include "models/chat.hpp"
#include "models/uuid7.hpp"
#include "net/http/message.hpp"
#include "net/rest/error.hpp"
#include "net/rest/extract.hpp"

namespace vostrel_api::messaging {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;
using vostrel_common::Timestamp;
using vostrel_models::chat::ChatMessageAttachment;
using vostrel_models::uuid7::Uuid7;

inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;
inline constexpr std::int32_t kDefaultPageSize = 25;
inline constexpr std::int32_t kMaxPageSize = 250;

// A base62 id of the path; 400 "vostrel.request.parse_path_param" otherwise.
rest::Outcome<Uuid7> id_param(const http::Request& request, std::string_view name);

// The page cursor: the creation time in UTC with six fraction digits and "Z", "|", the id.
std::string encode_messages_cursor(Timestamp created, const Uuid7& id);
// Split at the last "|"; an RFC 3339 time (any offset, any fraction) and a base62 id.
std::optional<std::pair<Timestamp, Uuid7>> decode_messages_cursor(std::string_view text);

// The query of a history request as given (cursor text, limit), read in the query stage.
struct PageQuery {
  std::optional<std::string> cursor;
  std::optional<std::int32_t> limit;
};
rest::Outcome<PageQuery> page_query(const http::Request& request);

// The query checked (after the caller's access): 400 "vostrel.chat.cursor.invalid" or
// "vostrel.chat.limit.invalid".
struct Page {
  std::optional<std::pair<Timestamp, Uuid7>> after;
  std::int32_t size = kDefaultPageSize;

  // The cursor's parts as the page queries take them (both none for the first page), and the
  // row limit that shows whether older messages follow.
  std::optional<Timestamp> after_time() const { return after ? std::optional(after->first) : std::nullopt; }
  std::optional<Uuid7> after_id() const { return after ? std::optional(after->second) : std::nullopt; }
  std::int64_t row_limit() const { return static_cast<std::int64_t>(size) + 1; }
};
rest::Outcome<Page> check_page(const PageQuery& query);

// Cuts `rows` (read with a limit of size + 1) to the page and gives the next page's cursor.
template <class Message>
std::optional<std::string> cut_page(std::vector<Message>& rows, std::int32_t size) {
  if (rows.size() <= static_cast<std::size_t>(size)) return std::nullopt;
  rows.resize(static_cast<std::size_t>(size));
  return encode_messages_cursor(rows.back().date_created, rows.back().id);
}

// The `file` part of a message form. Its content is spooled to a temporary file as the body
// arrives (in memory only where a body was read whole).
struct Upload {
  std::optional<std::string> file_name;  // as the client sent it
  std::optional<std::string> media_type;  // type/subtype, lower case, parameters dropped
  std::shared_ptr<const vostrel_common::SpoolFile> file;
  std::string data;                   // the content when it was not spooled
  std::optional<std::string> error;   // why the content could not be taken

  std::uint64_t size() const { return file ? file->size() : data.size(); }
};

// Stores the upload's content as one object (read from its file when spooled).
boost::asio::awaitable<std::expected<void, vostrel_storage::StorageError>> store_upload(
    vostrel_storage::ObjectStorage storage, std::string key, const Upload& upload, std::string content_type);

// Writes a posted message: `insert(id)` writes the row (an id for a message with a file, none
// without) and gives the stored message or a repository error with `newest` set when the id was
// not above the newest message. A file is stored first, under `key_of(id)`, so the row never
// names bytes that are not there; when the row is not written the object is removed. An id
// overtaken by another message is drawn again above it and the file stored anew (three tries).
// `fail` maps the repository's error; a store failure is 503 when the store is unavailable.
template <class Message, class KeyOf, class Insert, class Fail>
boost::asio::awaitable<rest::Outcome<Message>> store_then_insert(vostrel_storage::ObjectStorage storage,
                                                                 std::string_view target,
                                                                 const std::optional<Upload>& upload,
                                                                 std::string mime_type, KeyOf key_of, Insert insert,
                                                                 Fail fail) {
  if (!upload) {
    auto inserted = co_await insert(std::optional<Uuid7>{});
    if (!inserted) co_return std::unexpected(fail(inserted.error()));
    co_return std::move(*inserted);
  }
  Uuid7 id = Uuid7::generate();
  for (int attempt = 1;; ++attempt) {
    std::string key = key_of(id);
    auto stored = co_await store_upload(storage, key, *upload, mime_type);
    if (!stored) co_return std::unexpected(reply::database_failure(target, "put attachment", stored.error()));
    auto inserted = co_await insert(std::optional<Uuid7>(id));
    if (inserted) co_return std::move(*inserted);
    const auto& error = inserted.error();
    if (error.maybe_written()) co_return std::unexpected(fail(error));  // the row may name it
    co_await vostrel_storage::discard(storage, std::move(key), target);
    if (!error.newest || attempt == 3) co_return std::unexpected(fail(error));
    id = vostrel_db::chat_message::id_after(*error.newest);
  }
}

// The message form with `payload` read as Request (Request::parse). 415 for another content
// type; 400 "parse multipart error: ..." for a missing or repeated part or a payload that does
// not parse. Parts of other names are ignored.
template <class Request>
struct MessageForm {
  Request payload;
  std::optional<Upload> file;
};
struct RawForm {
  std::string payload;
  std::optional<Upload> file;
};
rest::Outcome<RawForm> read_raw_form(const http::Request& request);
// The payload's JSON, and the form error for a payload that does not parse.
rest::Outcome<boost::json::value> parse_payload_json(std::string_view text);
rest::Failure payload_form_failure(std::string_view reason);
template <class Request>
rest::Outcome<MessageForm<Request>> read_message_form(const http::Request& request) {
  auto raw = read_raw_form(request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto payload = parse_payload_json(raw->payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto parsed = Request::parse(*payload);
  if (!parsed) return std::unexpected(payload_form_failure(parsed.error().message));
  if (auto nul = reply::nul_text_failure(*payload)) return std::unexpected(std::move(*nul));
  return MessageForm<Request>{std::move(*parsed), std::move(raw->file)};
}

// The last component of a client's file name ("/" separates; "." and empty components are
// skipped; ".." or nothing left gives none), trimmed of white space.
std::optional<std::string> sanitized_multipart_file_name(std::optional<std::string_view> name);

// The validated metadata of an upload: 400 "Invalid attachment size." for 0 bytes or more than
// kMaxAttachmentBytes, 422 for a type or name out of bounds, or one that is not UTF-8 or holds
// a control character (code "characters" under mime_type or file_name): such a name could not be
// stored or sent back in a header.
rest::Outcome<ChatMessageAttachment> attachment_of(const Upload& upload);

// 400 "Message text cannot be empty." when the text is only white space.
std::optional<rest::Failure> empty_text_failure(std::string_view text);

// A posted message checked in order: the request's rules (422), then without a file a text of
// more than white space (400), then an upload that could not be taken (500, logged under
// `target` as `read_failure`), then the file's metadata (attachment_of). The metadata when a file
// came.
template <class Request>
rest::Outcome<std::optional<ChatMessageAttachment>> check_post(const MessageForm<Request>& form,
                                                               std::string_view target,
                                                               std::string_view read_failure) {
  if (auto errors = form.payload.validate(); !errors.empty()) return std::unexpected(rest::validation_error(errors.report()));
  if (!form.file) {
    if (auto empty = empty_text_failure(form.payload.message.text)) return std::unexpected(std::move(*empty));
    return std::optional<ChatMessageAttachment>{};
  }
  if (form.file->error) return std::unexpected(reply::internal_error(target, read_failure, *form.file->error));
  auto attachment = attachment_of(*form.file);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  return std::optional(std::move(*attachment));
}


// 200 with the bytes, the stored type (application/octet-stream when it is no header value),
// and headers that keep browsers from rendering it in the API's origin.
http::Response attachment_answer(const ChatMessageAttachment& attachment, std::string bytes);


// The operation ids whose OpenAPI entries differ from the plain table form.
struct Refinements {
  std::vector<std::string_view> paged;      // cursor and limit queries
  std::vector<std::string_view> multipart;  // form of `payload` (the table's request) and `file`
  std::vector<std::string_view> bytes;      // an application/octet-stream answer
};
std::vector<group::openapi::PathItem> refine(std::vector<group::openapi::PathItem> paths, const Refinements& r);

// A table group (group::TableGroup) whose description is refined. G also provides
// `static const Refinements& refinements()`.
template <class G>
class Group : public group::openapi::OperationGroup, public std::enable_shared_from_this<G> {
 public:
  // What the group's handlers take and answer.
  using Self = std::shared_ptr<const G>;
  using Answer = group::Answer;

  vostrel_common::Result<void> add_routes(rest::Router& router) const final {
    return group::add_routes(router, this->shared_from_this(), G::routes());
  }
  std::vector<group::openapi::PathItem> meta() const final { return described(); }
  // What meta() answers, known without a group value.
  static std::vector<group::openapi::PathItem> described() {
    return refine(group::describe(group::specs_of(G::routes()), G::tag), G::refinements());
  }
  void register_items(group::openapi::DocumentRegistry& registry) const final {
    group::register_items(registry, group::specs_of(G::routes()));
  }
};

}  // namespace vostrel_api::messaging
