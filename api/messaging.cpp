/*
 * Takes a chat request from raw HTTP to checked values, and a stored file back to an HTTP answer.
 * Reading and judging are separate steps: page_query extracts what check_page later judges, and
 * read_raw_form splits the form into payload text and an upload whose metadata attachment_of
 * validates before store_upload writes the content. Failures travel as return values, so a caller
 * can settle access between the steps. The functions keep no state between calls. refine brings
 * the OpenAPI entries in line with the ids, paging, forms and byte answers handled here.
 */
#include "api/messaging.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vostrel_api::messaging {

namespace openapi = group::openapi;
namespace schema = vostrel_models::openapi;

rest::Outcome<Uuid7> id_param(const http::Request& request, std::string_view name) {
  auto raw = rest::path_param(request, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto id = Uuid7::parse_base62(*raw);
  if (!id) return std::unexpected(rest::path_params_failure());
  return *id;
}

std::string encode_messages_cursor(Timestamp created, const Uuid7& id) {
  // Floor rounds toward the past, so the remainder is never negative, even before 1970: a quarter
  // second before the epoch becomes 23:59:59 with 750000 left, where truncation would leave a
  // minus sign in the fraction.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(created);
  const auto micros = (created - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z|{}", seconds, micros, id.to_base62());
}

// The inverse of encode_messages_cursor. A missing bar, a bad time and an empty or bad id all end
// as none, which check_page answers with a single 400.
std::optional<std::pair<Timestamp, Uuid7>> decode_messages_cursor(std::string_view text) {
  const auto bar = text.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto time = vostrel_common::parse_rfc3339(text.substr(0, bar));
  if (!time) return std::nullopt;
  const auto id_text = text.substr(bar + 1);
  if (id_text.empty()) return std::nullopt;
  auto id = Uuid7::parse_base62(id_text);
  if (!id) return std::nullopt;
  return std::pair{*time, *id};
}

rest::Outcome<PageQuery> page_query(const http::Request& request) {
  auto cursor = rest::query_param(request, "cursor");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto limit = rest::query_param_as<std::int32_t>(request, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return PageQuery{std::move(*cursor), *limit};
}

// The cursor is judged before the limit, so a request with both wrong gets the cursor error. A
// cursor of white space only counts as absent and gives the first page.
rest::Outcome<Page> check_page(const PageQuery& query) {
  Page page;
  if (query.cursor) {
    const auto text = vostrel_common::utf8::trim(*query.cursor);
    if (!text.empty()) {
      page.after = decode_messages_cursor(text);
      if (!page.after) {
        return std::unexpected(
            rest::api_error(400, rest::codes::chat_cursor_invalid, rest::messages::chat_cursor));
      }
    }
  }
  page.size = query.limit.value_or(kDefaultPageSize);
  // Out of range is refused, not clamped: 1 and 250 pass, 0 and 251 fail. At 250, row_limit() asks
  // for 251 rows, and the extra one tells cut_page that more follow.
  if (page.size < 1 || page.size > kMaxPageSize) {
    return std::unexpected(rest::api_error(400, rest::codes::chat_limit_invalid, rest::messages::chat_limit));
  }
  return page;
}

rest::Failure payload_form_failure(std::string_view reason) {
  return rest::multipart_failure(fmt::format("failed to parse field `payload`: {}", reason));
}

rest::Outcome<boost::json::value> parse_payload_json(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports a syntax error through ec instead of throwing, so malformed
  // client text ends as a form failure.
  auto value = boost::json::parse(text, ec);
  if (ec) return std::unexpected(payload_form_failure(ec.message()));
  return value;
}

rest::Outcome<RawForm> read_raw_form(const http::Request& request) {
  auto parts = rest::multipart_body(request);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::optional<std::string> payload;
  std::optional<Upload> file;
  for (auto& part : *parts) {
    if (part.name == "payload") {
      if (payload) return std::unexpected(payload_form_failure("repeated field"));
      payload = std::move(part.data);
    } else if (part.name == "file") {
      if (file) return std::unexpected(rest::multipart_failure("failed to parse field `file`: repeated field"));
      Upload upload;
      upload.file_name = std::move(part.filename);
      // An absent or unusable content type leaves media_type unset, and attachment_of then falls
      // back to application/octet-stream.
      if (!part.content_type.empty()) {
        auto type = rest::media_type_of(part.content_type);
        if (!type.empty()) upload.media_type = std::move(type);
      }
      upload.file = std::move(part.file);
      upload.data = std::move(part.data);
      // A file that could not be taken is not a failure yet: the reason travels with the upload,
      // so that check_post can report errors in the payload first.
      upload.error = std::move(part.file_error);
      file = std::move(upload);
    }
  }
  // Checked only after the loop, because the parts may come in either order.
  if (!payload) return std::unexpected(rest::multipart_failure("field `payload` is required"));
  return RawForm{std::move(*payload), std::move(file)};
}

// Walks the components and keeps the last one that counts: " a/./b.txt/ " is trimmed, passes "a",
// skips ".", keeps "b.txt" and skips the empty tail. With "../b.txt" the ".." is overwritten by
// the name after it, while "a/.." ends on ".." and gives none.
std::optional<std::string> sanitized_multipart_file_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  std::string_view rest = vostrel_common::utf8::trim(*name);
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<rest::Failure> empty_text_failure(std::string_view text) {
  if (!vostrel_common::utf8::trim(text).empty()) return std::nullopt;
  return rest::api_error(400, rest::codes::bad_request, "Message text cannot be empty.");
}

rest::Outcome<ChatMessageAttachment> attachment_of(const Upload& upload) {
  // The size is settled first, with its own 400. Exactly 26,214,400 bytes (25 MiB) still pass.
  if (upload.size() == 0 || upload.size() > kMaxAttachmentBytes) {
    return std::unexpected(rest::api_error(400, rest::codes::bad_request, "Invalid attachment size."));
  }
  ChatMessageAttachment attachment{upload.media_type.value_or("application/octet-stream"), upload.size(),
                                   sanitized_multipart_file_name(upload.file_name)};
  // The character checks add to the model's own errors, so one 422 reports every problem with the
  // type and the name together.
  auto errors = attachment.validate();
  const auto printable = [](std::string_view text) {
    return vostrel_common::utf8::is_valid(text) &&
           std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  };
  constexpr std::string_view kCharacters = "must be UTF-8 text without control characters";
  if (!printable(attachment.mime_type)) errors.add("mime_type", "characters", std::string(kCharacters));
  if (attachment.file_name && !printable(*attachment.file_name))
    errors.add("file_name", "characters", std::string(kCharacters));
  if (!errors.empty()) {
    return std::unexpected(rest::validation_error(errors.report()));
  }
  return attachment;
}

// The upload is taken by reference, so it must outlive the awaited call. Content held in memory is
// copied, not moved, because store_then_insert may store the same upload again under a new id.
boost::asio::awaitable<std::expected<void, vostrel_storage::StorageError>> store_upload(
    vostrel_storage::ObjectStorage storage, std::string key, const Upload& upload, std::string content_type) {
  if (upload.file) co_return co_await storage.put_file(std::move(key), upload.file, std::move(content_type));
  co_return co_await storage.put_bytes(std::move(key), std::make_shared<const std::string>(upload.data),
                                       std::move(content_type));
}

namespace {

// Tab is allowed within a header value; other control characters are not, as a CR or LF would end
// the header line early.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// RFC 6266: an ASCII fallback in quotes and the exact name in RFC 5987 form.
std::string content_disposition(const std::optional<std::string>& file_name) {
  if (!file_name) return "attachment";
  std::string fallback;
  for (unsigned char c : *file_name) {
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. Quote and
    // backslash would disturb the quoted string, and a percent sign could be read as an escape.
    fallback.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? static_cast<char>(c) : '_');
  }
  // The listed characters are those that RFC 5987 lets stand unencoded besides letters and digits.
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback,
                     vostrel_common::percent_encode(*file_name, "!#$&+-.^_`|~"));
}

}  // namespace

http::Response attachment_answer(const ChatMessageAttachment& attachment, std::string bytes) {
  http::Response response;
  // The type is tested here too, since this function accepts any metadata, not just what
  // attachment_of has passed.
  response.set_header("content-type", is_header_value(attachment.mime_type) ? attachment.mime_type
                                                                            : std::string("application/octet-stream"));
  // Uploaded HTML or SVG must never render as a page of the API's origin.
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("content-disposition", content_disposition(attachment.file_name));
  response.body = std::move(bytes);
  return response;
}


namespace {

bool listed(const std::vector<std::string_view>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

openapi::Parameter optional_query(std::string name, schema::SchemaRecord record) {
  return openapi::Parameter{std::move(name), "query", false, schema::SchemaRef::inline_schema(std::move(record)),
                            std::nullopt};
}

}  // namespace

std::vector<openapi::PathItem> refine(std::vector<openapi::PathItem> paths, const Refinements& r) {
  for (auto& item : paths) {
    for (auto& op : item.operations) {
      for (auto& param : op.parameters) {
        if (param.in == "path") {
          // Applies to every path parameter whatever its name, so refine suits only groups whose
          // path parameters are all ids.
          param.schema = schema::SchemaRef::inline_schema(schema::SchemaRecord{.type = "string", .format = "uuid7_base62"});
        }
      }
      if (listed(r.paged, op.operation_id)) {
        op.parameters.push_back(optional_query("cursor", schema::string_schema()));
        op.parameters.push_back(optional_query("limit", schema::integer_schema("int32")));
      }
      if (listed(r.multipart, op.operation_id) && op.request_body && !op.request_body->content.empty()) {
        schema::SchemaRecord form{.type = "object"};
        form.required = {"payload"};
        // The JSON schema from the table moves under `payload`; it has to be read before content
        // is replaced below. `file` stays out of `required`, as read_raw_form accepts a form
        // without one.
        form.properties.emplace_back("payload", op.request_body->content.front().schema);
        form.properties.emplace_back(
            "file", schema::SchemaRef::inline_schema(schema::SchemaRecord{.type = "string", .format = "binary"}));
        op.request_body->content = {
            openapi::MediaContent{"multipart/form-data", schema::SchemaRef::inline_schema(std::move(form))}};
      }
      if (listed(r.bytes, op.operation_id)) {
        // Every response listed for the operation gets the binary content, replacing what the
        // table gave.
        for (auto& response : op.responses) {
          response.content = {openapi::MediaContent{
              "application/octet-stream",
              schema::SchemaRef::inline_schema(schema::SchemaRecord{.type = "string", .format = "binary"})}};
        }
      }
    }
  }
  return paths;
}

}  // namespace vostrel_api::messaging
