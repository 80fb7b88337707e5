/*
 * Gathers small appends in memory and writes them to an already unlinked file, which lives as long
 * as the object's one descriptor. Bytes reach the file through write_all, either from the buffer
 * in flush or directly for large pieces. read_at looks at the file alone, so flush must come
 * between the last append and the first read.
 */
#include "common/spool_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace vostrel_common {

namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// One write may take only part of the bytes, so the rest is offered again until none is left; an
// interrupted call is simply repeated.
Result<void> write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write temporary file"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<SpoolFile> SpoolFile::create(std::string_view stem) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("temporary directory: " + ec.message());
  std::string path = (dir / (std::string(stem) + "-XXXXXX")).string();
  // mkostemp overwrites the six X's in `path` itself, so the unlink below gets the real name.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error("create temporary file in " + dir.string()));
  // Nameless from here on: the descriptor is the only way to the bytes.
  if (::unlink(path.c_str()) != 0) {
    // The message is built before close, which may change errno.
    auto failure = os_error("unlink " + path);
    ::close(fd);
    return fail(failure);
  }
  return SpoolFile(fd);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), buffer_(std::move(other.buffer_)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor taken over here.
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SpoolFile::append(std::string_view bytes) {
  size_ += bytes.size();
  // With 200 KiB held, 56 KiB more reaches the limit exactly, so the old bytes are flushed first
  // and the new ones start the next buffer.
  if (buffer_.size() + bytes.size() < kBufferBytes) {
    buffer_.append(bytes);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  // The flush above keeps the order: earlier bytes are in the file before this piece bypasses the
  // buffer.
  if (bytes.size() >= kBufferBytes) return write_all(fd_, bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> SpoolFile::flush() {
  auto written = write_all(fd_, buffer_);
  buffer_.clear();
  return written;
}

Result<std::size_t> SpoolFile::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  std::size_t got = 0;
  while (got < length) {
    // pread takes its own offset and leaves the descriptor's position alone, so concurrent readers
    // do not disturb each other.
    auto n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read temporary file"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace vostrel_common
