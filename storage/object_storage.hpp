#pragma once
// The API service's door to the S3-compatible object store: PutObject and GetObject of whole
// objects in the configured bucket, and the public URL of a key. Copies share one client (a
// small worker pool that runs the blocking HTTP calls off the I/O threads); safe to use from
// any task.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "common/spool_file.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_storage {

using Bytes = std::shared_ptr<const std::string>;

struct StorageError {
  vostrel_common::ErrorChain chain;  // outermost: "PutObject s3://b/k", "GetObject s3://b/k", ...
  bool not_found = false;            // the store said the key does not exist
  // The store could not serve the call now: unreachable, a deadline passed, or it answered
  // with a server error (5xx). Worth a retry later, unlike a refusal.
  bool unavailable = false;

  // The chain's messages joined by ": ".
  std::string text() const;
};

// The deadlines of one call when the configuration leaves them unset.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kDefaultFirstByteTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultTransferTimeoutPerMib{4000};

class ObjectStorage {
 public:
  // Builds the client; contacts nothing and validates nothing.
  static std::expected<ObjectStorage, vostrel_common::ErrorChain> try_new(
      const vostrel_config::ObjectStorageConfig& config);

  boost::asio::awaitable<std::expected<void, StorageError>> put_bytes(std::string key, Bytes body,
                                                                      std::optional<std::string> content_type);
  boost::asio::awaitable<std::expected<void, StorageError>> put_bytes(std::string key, std::vector<std::uint8_t> body,
                                                                      std::optional<std::string> content_type);
  // The whole content of `file` as one object, read from the file as it is sent.
  boost::asio::awaitable<std::expected<void, StorageError>> put_file(std::string key,
                                                                     std::shared_ptr<const vostrel_common::SpoolFile> file,
                                                                     std::optional<std::string> content_type);
  // `expected_size`, when known, bounds the call's deadline; otherwise the length the store
  // announces does.
  boost::asio::awaitable<std::expected<Bytes, StorageError>> get_bytes(std::string key,
                                                                       std::optional<std::uint64_t> expected_size = {});
  // Removes the object; a key that does not exist is no failure.
  boost::asio::awaitable<std::expected<void, StorageError>> delete_object(std::string key);

  // endpoint/bucket/key, or the regional host in path or virtual-host style; each key segment
  // percent-encoded (unreserved bytes kept, "/" kept). Never fails.
  std::string public_object_url(std::string_view key) const;

  const std::string& bucket() const { return bucket_; }

  struct Client;

 private:
  std::shared_ptr<Client> client_;
  std::string bucket_;
  std::optional<std::string> endpoint_;
  std::string region_;
  bool force_path_style_ = true;
};

// Removes an object that no row names (a write that did not commit, a replaced icon). A failure
// is logged at WARN under `target` with the key, never returned: the object is only litter.
boost::asio::awaitable<void> discard(ObjectStorage storage, std::string key, std::string_view target);

// Each "/"-separated segment percent-encoded with upper-case escapes; A-Z a-z 0-9 - . _ ~ kept.
std::string encode_key(std::string_view key);

}  // namespace vostrel_storage
