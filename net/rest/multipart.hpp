#pragma once
// multipart/form-data read as it arrives: parts named for spooling go to a temporary file
// (common/spool_file), the others are kept in memory within a bound. The same reader serves a
// body held whole.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool_file.hpp"
#include "net/http/message.hpp"
#include "net/rest/error.hpp"

namespace vostrel_net::rest {

struct MultipartPart {
  std::string name;  // "" when the part has none
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part has none
  std::string data;          // the content, unless spooled
  // The content of a spooled part; null when the part was not spooled or spooling failed.
  std::shared_ptr<const vostrel_common::SpoolFile> file;
  std::optional<std::string> file_error;  // why spooling failed

  std::uint64_t size() const { return file ? file->size() : data.size(); }
};

struct MultipartRules {
  std::vector<std::string> spooled;  // part names whose content goes to a temporary file
  // Content held in memory, all parts together; more is refused with 413.
  std::size_t memory_limit = 2 * 1024 * 1024;
  std::size_t max_parts = 64;
  std::size_t header_limit = 16 * 1024;  // the header lines of one part
};

class MultipartReader {
 public:
  // `content_type`: the request's Content-Type value, which gives the boundary.
  MultipartReader(std::string_view content_type, MultipartRules rules);

  // The next bytes of the body: 0, or 413 once the memory bound is passed. After a form
  // error the rest is read and dropped; finish() reports the error.
  unsigned write(std::string_view bytes);
  // The parts in body order, or "parse multipart error: {}" for a body that does not parse.
  Outcome<std::vector<MultipartPart>> finish();

  // The memory the reader holds at most.
  std::size_t memory_bound() const;

 private:
  enum class State { preamble, after_delimiter, headers, data, done, failed };
  void fail(std::string reason);
  bool begin_part(std::string_view head);
  unsigned content(std::string_view bytes);
  void end_part();

  MultipartRules rules_;
  std::string delimiter_;  // "--" boundary
  std::string needle_;     // CRLF "--" boundary: the end of a part's content
  State state_ = State::preamble;
  std::string pending_;
  std::string error_;
  std::size_t memory_used_ = 0;
  std::vector<MultipartPart> parts_;
  std::unique_ptr<vostrel_common::SpoolFile> spool_;  // the open part's file, when spooled
  bool spooling_ = false;
};

// The parts of a multipart/form-data body: 415 for another content type, "parse multipart
// error: {}" for a body that does not parse. The form that a body sink read (RestService) when
// there is one, otherwise the request's body, all of it in memory.
Outcome<std::vector<MultipartPart>> multipart_body(const http::Request& request);

// What a multipart body sink leaves on its request.
struct StreamedForm {
  Outcome<std::vector<MultipartPart>> parts;
};

}  // namespace vostrel_net::rest
