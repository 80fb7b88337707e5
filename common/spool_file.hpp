#pragma once
// A temporary file for content too large to keep in memory. It is made with a unique name
// (mkstemp) in the system's temporary directory (TMPDIR, else /tmp) and unlinked at once, so that
// nothing stays behind on any path, a crash included: the bytes go when the last descriptor
// closes. Writes are buffered; not thread-safe while written, reads (`read_at`) may come from any
// thread once writing is done.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_chain.hpp"

namespace vostrel_common {

class SpoolFile {
 public:
  // `stem` starts the file's name ("vostrel-upload" gives "vostrel-upload-XXXXXX").
  static Result<SpoolFile> create(std::string_view stem);

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  Result<void> append(std::string_view bytes);
  // Writes what the buffer still holds; the file's size is then its content's.
  Result<void> flush();
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }
  // Up to `length` bytes from `offset` of what was flushed; fewer at the end. A read error fails.
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t length) const;

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string buffer_;
};

}  // namespace vostrel_common
