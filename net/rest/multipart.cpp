/*
 * Parses a multipart/form-data body piece by piece, so an upload need not be held whole in memory.
 * The constructor takes the boundary from the content type, write moves a state machine from
 * preamble through delimiter, headers and data for each part, and finish hands over the parts or
 * the first error. Unconsumed bytes wait in pending_ between writes, since a boundary may be split
 * across pieces. Content goes to memory or, for the field names listed in the rules, to a spool
 * file. multipart_body wraps this for a body already in memory.
 */
#include "net/rest/multipart.hpp"

#include <algorithm>
#include <limits>

#include "net/rest/extract.hpp"

namespace vostrel_net::rest {

namespace {

constexpr std::string_view kSpoolStem = "vostrel-upload";

// The value of `key` among the ";"-separated parameters of a header value, unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // For form-data; name="a;b"; filename=x the quoted semicolon does not split the value: name
  // gives a;b, and the search for the next parameter resumes at the closing quote.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = detail::trim_ows(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ') ++j;
    std::string result;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        result.push_back(value[j]);
      }
      i = value.find(';', j);
    } else {
      std::size_t semi = value.find(';', j);
      result = std::string(detail::trim_ows(
          value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
      i = semi;
    }
    if (http::iequals(name, key)) return result;
  }
  return std::nullopt;
}

}  // namespace

// A bad boundary puts the reader in the failed state at once: write then ignores its input and
// finish reports the reason.
MultipartReader::MultipartReader(std::string_view content_type, MultipartRules rules) : rules_(std::move(rules)) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    fail("missing or invalid boundary");
    return;
  }
  delimiter_ = "--" + *boundary;
  // Inside a part the line break before the delimiter belongs to the delimiter, not to the
  // content, so data is searched with this longer form.
  needle_ = "\r\n" + delimiter_;
}

std::size_t MultipartReader::memory_bound() const {
  // Content, one piece of the body, and the longest run kept while a boundary may be starting.
  return rules_.memory_limit + rules_.header_limit + 128 * 1024;
}

void MultipartReader::fail(std::string reason) {
  // The first reason is kept; later calls change nothing.
  if (state_ == State::failed) return;
  state_ = State::failed;
  error_ = std::move(reason);
  pending_ = std::string();
  spool_.reset();
}

// Returns 0 to go on, or 413 when the form fields exceed the memory limit. Other failures also
// return 0 and surface in finish.
unsigned MultipartReader::write(std::string_view bytes) {
  if (state_ == State::done || state_ == State::failed) return 0;
  pending_.append(bytes);
  std::size_t at = 0;  // bytes of pending_ consumed
  // Called afresh for each look because at moves forward; pending_ itself is trimmed once, after
  // the loop.
  auto rest = [&] { return std::string_view(pending_).substr(at); };
  unsigned status = 0;
  while (status == 0) {
    if (state_ == State::preamble) {
      // Searched without a leading line break, because the first delimiter may open the body.
      auto found = rest().find(delimiter_);
      if (found == std::string_view::npos) {
        // Keep what could be the start of the delimiter.
        at += rest().size() - std::min(rest().size(), delimiter_.size() - 1);
        break;
      }
      at += found + delimiter_.size();
      state_ = State::after_delimiter;
    } else if (state_ == State::after_delimiter) {
      // Two bytes are needed to tell the closing "--" from the line break that starts another
      // part.
      if (rest().size() < 2) break;
      if (rest().starts_with("--")) {
        state_ = State::done;  // the epilogue is not read
        pending_ = std::string();
        return 0;
      }
      if (!rest().starts_with("\r\n")) {
        fail("malformed boundary line");
        return 0;
      }
      at += 2;
      state_ = State::headers;
    } else if (state_ == State::headers) {
      auto end = rest().find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest().size() > rules_.header_limit) fail("part headers too large");
        break;
      }
      if (end > rules_.header_limit) {
        fail("part headers too large");
        return 0;
      }
      if (!begin_part(rest().substr(0, end))) return 0;
      at += end + 4;
      state_ = State::data;
    } else if (state_ == State::data) {
      auto end = rest().find(needle_);
      if (end == std::string_view::npos) {
        // All but what could be the start of the next delimiter line is content.
        std::size_t safe = rest().size() - std::min(rest().size(), needle_.size() - 1);
        // With a needle of 6 bytes and 20 bytes waiting, 15 are passed on and 5 kept; with 4
        // waiting, nothing is passed on.
        status = content(rest().substr(0, safe));
        at += safe;
        break;
      }
      status = content(rest().substr(0, end));
      if (status != 0 || state_ == State::failed) break;
      // Closes the part before the next headers are read, because begin_part reuses spool_ and
      // spooling_.
      end_part();
      at += end + needle_.size();
      state_ = State::after_delimiter;
    } else {
      break;
    }
  }
  if (state_ == State::failed) return status;
  pending_.erase(0, at);
  return status;
}

// The head excludes the blank line that ends it. Part headers other than the two handled here are
// ignored.
bool MultipartReader::begin_part(std::string_view head) {
  if (parts_.size() >= rules_.max_parts) {
    fail("too many parts");
    return false;
  }
  MultipartPart part;
  bool has_disposition = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail("malformed part header");
      return false;
    }
    std::string_view name = detail::trim_ows(line.substr(0, colon));
    std::string_view value = detail::trim_ows(line.substr(colon + 1));
    if (http::iequals(name, "content-disposition")) {
      if (media_type_of(value) != "form-data") {
        fail("part is not form-data");
        return false;
      }
      // A part without a name keeps "" and is left to the form's reader to skip.
      part.name = header_param(value, "name").value_or("");
      // Stays unset when the parameter is absent, which differs from an empty filename.
      part.filename = header_param(value, "filename");
      has_disposition = true;
    } else if (http::iequals(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  if (!has_disposition) {
    fail("part without content-disposition");
    return false;
  }
  // The header texts kept in the part count toward the same total as the field content.
  memory_used_ += part.name.size() + part.content_type.size() + part.filename.value_or("").size();
  spooling_ = std::find(rules_.spooled.begin(), rules_.spooled.end(), part.name) != rules_.spooled.end();
  if (spooling_) {
    auto file = vostrel_common::SpoolFile::create(kSpoolStem);
    if (file) {
      spool_ = std::make_unique<vostrel_common::SpoolFile>(std::move(*file));
    } else {
      // A spool error does not fail the form. It is recorded on the part, and spooling_ stays true
      // so the content is not collected in memory instead.
      part.file_error = file.error().message();
    }
  }
  parts_.push_back(std::move(part));
  return true;
}

unsigned MultipartReader::content(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto& part = parts_.back();
  if (!spooling_) {
    memory_used_ += bytes.size();
    if (memory_used_ > rules_.memory_limit) {
      fail("form fields too large");
      return 413;
    }
    part.data.append(bytes);
    return 0;
  }
  if (!spool_) return 0;  // spooling failed: the rest of the part is dropped
  if (auto written = spool_->append(bytes); !written) {
    part.file_error = written.error().message();
    // Dropping the file makes later pieces of this part be discarded, and end_part leaves the
    // recorded error alone.
    spool_.reset();
  }
  return 0;
}

void MultipartReader::end_part() {
  // Null for a field kept in memory and for a part whose spooling failed.
  if (!spool_) return;
  auto& part = parts_.back();
  if (auto flushed = spool_->flush(); !flushed) {
    part.file_error = flushed.error().message();
  } else {
    // The part gets the file only after a successful flush, and shares it read-only.
    part.file = std::shared_ptr<const vostrel_common::SpoolFile>(std::move(spool_));
  }
  spool_.reset();
}

Outcome<std::vector<MultipartPart>> MultipartReader::finish() {
  switch (state_) {
    case State::done:
      // Moves the parts out, so finish is meant to be called once, after the last write.
      return std::move(parts_);
    case State::failed:
      break;
    case State::preamble:
      // Ending in any state but done means the closing delimiter never came; the state tells which
      // reason to give.
      fail("boundary not found");
      break;
    case State::after_delimiter:
      fail("malformed boundary line");
      break;
    case State::headers:
      fail("unexpected end of part headers");
      break;
    case State::data:
      fail("unexpected end of body");
      break;
  }
  // Lets go of the parts already completed, along with their spool files.
  parts_.clear();
  return std::unexpected(multipart_failure(error_));
}

Outcome<std::vector<MultipartPart>> multipart_body(const http::Request& request) {
  const auto* type = request.header("content-type");
  if (type == nullptr) return std::unexpected(media_type_failure(std::nullopt));
  if (media_type_of(*type) != "multipart/form-data") return std::unexpected(media_type_failure(*type));
  // A form already parsed while the body arrived is returned as it is; the body is not parsed
  // again.
  if (auto streamed = request.extension<StreamedForm>()) return streamed->parts;
  MultipartRules rules;
  // The body is already in memory, so the reader's limits are lifted. That is also why the status
  // from write is not looked at: finish reports the failures that remain.
  rules.memory_limit = std::numeric_limits<std::size_t>::max();
  rules.max_parts = std::numeric_limits<std::size_t>::max();
  rules.header_limit = std::numeric_limits<std::size_t>::max();
  MultipartReader reader(*type, std::move(rules));
  reader.write(request.body);
  return reader.finish();
}

}  // namespace vostrel_net::rest
