/*
 * Stores, fetches and deletes whole objects in an S3-compatible store with signed HTTP calls made
 * through libcurl. A public coroutine builds a Request, and call() hands it to a worker thread,
 * where Client::perform blocks until a Response exists; the coroutine then turns that into a value
 * or a StorageError. Every call has its own curl handle, while connections and DNS results are
 * shared through the client's share handle and its locks. A progress callback enforces the
 * deadlines, and failures on our own side are kept apart from those of the store, because only the
 * latter are reported as unavailable.
 */
#include "storage/object_storage.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <chrono>
#include <mutex>

namespace vostrel_storage {

namespace {

// The public cloud's S3 service domain, used when no endpoint is configured.
constexpr std::string_view kS3Domain = "amazonaws.com";
// At most this many calls of one client run at once; further ones queue in the pool. Time spent in
// the queue does not count against a call's deadlines, which start in perform.
constexpr std::size_t kWorkers = 4;

// Empty input is valid and gives the SHA-256 of zero bytes, which is what requests without a body
// are signed with.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes.
  return vostrel_common::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// When `code` is not CURLE_OK there was no complete exchange and `error` says why. When it is,
// `status` and `body` hold the store's answer, which may still be a refusal such as 403.
struct Response {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
  std::string error;
  bool local = false;  // the failure was ours (reading the body to send), not the store's
};

struct Deadlines {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds first_byte;
  std::chrono::milliseconds per_mib;
};

// Watches one call from curl's progress callback (called at least once a second): the answer
// must start within `first_byte` of the request being sent, and the whole call must end within
// connect + first byte + `per_mib` for each MiB (rounded up) of the larger of the sizes known.
struct Watch {
  using Clock = std::chrono::steady_clock;
  CURL* curl = nullptr;
  Deadlines limits;
  // Zero means unknown; the totals that curl reports can raise the figure used during the call.
  std::uint64_t known_size = 0;
  Clock::time_point start = Clock::now();
  // Set by the first progress call that finds the request sent, so it may lag behind the real
  // moment by the interval between two such calls.
  std::optional<Clock::time_point> sent;
  // Stays empty unless the callback stopped the transfer, which is how perform recognises a missed
  // deadline.
  std::string reason;

  // Even an empty transfer is allowed one MiB. With the default limits that is 2000 + 5000 + 4000
  // = 11000 ms; one byte more than 1 MiB rounds up to two and gives 15000 ms.
  std::chrono::milliseconds whole(std::uint64_t size) const {
    constexpr std::uint64_t kMib = 1024 * 1024;
    const auto mibs = static_cast<std::int64_t>((size + kMib - 1) / kMib);
    return limits.connect + limits.first_byte + limits.per_mib * std::max<std::int64_t>(mibs, 1);
  }
};

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, so `reason` is
// filled in before each such return.
int watch_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* watch = static_cast<Watch*>(user);
  const auto now = Watch::Clock::now();
  // Negative totals are raised to zero before the cast, since they would otherwise become huge
  // unsigned sizes. With the default limits, a download of unknown size starts with 11000 ms and
  // gets 47000 ms once the store announces 10 MiB.
  const auto size = std::max({watch->known_size, static_cast<std::uint64_t>(std::max<curl_off_t>(dltotal, 0)),
                              static_cast<std::uint64_t>(std::max<curl_off_t>(ultotal, 0))});
  // Tested before the status, so it also covers an answer that started in time but whose body
  // arrives too slowly.
  if (now - watch->start > watch->whole(size)) {
    watch->reason = fmt::format("no complete answer within {} ms", watch->whole(size).count());
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_RESPONSE_CODE, &status);
  // A status means that the answer has begun, so the first-byte limit no longer applies.
  if (status != 0) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // The pre-transfer time is zero until curl is ready to send. An upload counts as sent only when
  // all its bytes have gone out, so a slow upload does not use up the first-byte allowance.
  const bool request_sent = pretransfer > 0 && (ultotal <= 0 || ulnow >= ultotal);
  if (!request_sent) return 0;
  if (!watch->sent) watch->sent = now;
  if (now - *watch->sent > watch->limits.first_byte) {
    watch->reason = fmt::format("no answer within {} ms of the request", watch->limits.first_byte.count());
    return 1;
  }
  return 0;
}

// Curl may deliver an answer in several pieces, none of them zero-terminated, so each is appended
// by length. Returning any other count than the one received would make curl abort.
size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// What a PUT sends: bytes in memory, or a spooled file read as curl asks for it.
struct Body {
  // At most one of the two pointers is set, and both are null for a request without a body. They
  // are borrowed: the Request that owns the data must outlive the call.
  const std::string* bytes = nullptr;
  const vostrel_common::SpoolFile* file = nullptr;
  std::uint64_t offset = 0;
  std::optional<std::string> read_error;
};

// Returning 0 at the end of the file tells curl that the body is complete. `offset` carries the
// position from one call to the next.
size_t read_file_body(char* out, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  auto got = body->file->read_at(body->offset, out, size * n);
  if (!got) {
    // Curl would report only a general abort, so the file's own message is kept for perform to
    // use.
    body->read_error = got.error().message();
    return CURL_READFUNC_ABORT;
  }
  body->offset += *got;
  return *got;
}

// SHA-256 of the file's content, read in pieces; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const vostrel_common::SpoolFile& file, std::string& error) {
  // The smart pointer frees the context on the early returns too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 unavailable";
    return std::nullopt;
  }
  std::string piece(256 * 1024, '\0');
  for (std::uint64_t offset = 0; offset < file.size();) {
    auto got = file.read_at(offset, piece.data(), piece.size());
    // A read of zero bytes before size() is reached would never advance the offset and the loop
    // would not end, so it is treated as an error.
    if (!got || *got == 0) {
      error = got ? std::string("temporary file shorter than its content") : got.error().message();
      return std::nullopt;
    }
    EVP_DigestUpdate(ctx.get(), piece.data(), *got);
    offset += *got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return vostrel_common::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

// The share handle keeps this object's address for its lock callbacks, so a Client must stay where
// it was built; it is held through a shared_ptr and never copied.
struct ObjectStorage::Client {
  explicit Client(const vostrel_config::ObjectStorageConfig& c)
      : workers(kWorkers),
        base_url(c.url.value_or("")),
        region(c.region),
        userpwd(c.access_key_id + ":" + c.secret_access_key),
        path_style(c.force_path_style),
        limits{c.connect_timeout.value_or(kDefaultConnectTimeout), c.first_byte_timeout.value_or(kDefaultFirstByteTimeout),
               c.transfer_timeout_per_mib.value_or(kDefaultTransferTimeoutPerMib)} {
    static std::once_flag curl_init;
    // Global initialisation is process-wide, so it runs once however many clients are created, and
    // before any of them uses curl.
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    // Sharing the connection cache lets a call reuse a connection opened by an earlier one,
    // although every call has a new easy handle.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Workers use the share handle at the same time, so curl needs these callbacks. The access
    // kind is ignored, which makes every lock exclusive. The modulo keeps the index inside the
    // array, and the unary plus turns the lambda into the plain function pointer that a variadic
    // option call requires.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Client*>(u)->locks[d % kLocks].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Client*>(u)->locks[d % kLocks].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  }
  ~Client() {
    // Calls still in progress use the share handle, so the pool is joined before the handle is
    // released. The mutexes are members and outlive this body, so the callbacks can still lock
    // during the clean-up.
    workers.join();
    curl_share_cleanup(share);
  }

  // The request URL of a key: the endpoint as configured (path or virtual-host style), else the
  // regional host.
  std::string object_url(const std::string& bucket, std::string_view key) const {
    std::string encoded = encode_key(key);
    if (!base_url.empty()) {
      std::string base = base_url;
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (path_style) return base + "/" + bucket + "/" + encoded;
      auto scheme_end = base.find("://");
      // In virtual-host style the bucket has to go between scheme and host, so the two are split;
      // an endpoint without a scheme gets https.
      std::string scheme = scheme_end == std::string::npos ? "https://" : base.substr(0, scheme_end + 3);
      std::string host = scheme_end == std::string::npos ? base : base.substr(scheme_end + 3);
      return scheme + bucket + "." + host + "/" + encoded;
    }
    if (path_style) return fmt::format("https://s3.{}.{}/{}/{}", region, kS3Domain, bucket, encoded);
    return fmt::format("https://{}.s3.{}.{}/{}", bucket, region, kS3Domain, encoded);
  }

  // Blocking; runs on a worker thread.
  Response perform(const std::string& method, const std::string& url, Body body,
                   const std::optional<std::string>& content_type, std::uint64_t expected_size) {
    Response r;
    std::string hash;
    if (body.file) {
      // The signature covers the hash of the body, so the file is read once in full here and a
      // second time while it is sent.
      auto file_hash = file_sha256_hex(*body.file, r.error);
      if (!file_hash) {
        // The code must differ from CURLE_OK for the error text to be used, and `local` keeps the
        // failure from being reported as the store being unavailable.
        r.code = CURLE_READ_ERROR;
        r.local = true;
        return r;
      }
      hash = std::move(*file_hash);
    } else {
      hash = sha256_hex(body.bytes ? std::string_view(*body.bytes) : "");
    }
    const bool sends = body.bytes || body.file;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    // Curl signs with the hash given in this header. For a file it has to be supplied, because
    // curl sees the bytes only while sending them.
    std::string payload_hash = "x-amz-content-sha256: " + hash;
    headers = curl_slist_append(headers, payload_hash.c_str());
    if (content_type) headers = curl_slist_append(headers, ("Content-Type: " + *content_type).c_str());
    // An empty header value would make curl send its own default.
    else if (sends) headers = curl_slist_append(headers, "Content-Type:");
    // The store answers at once; waiting for a 100 Continue would only add a pause.
    if (body.file) headers = curl_slist_append(headers, "Expect:");
    char errbuf[CURL_ERROR_SIZE] = {};
    // The region is named explicitly, since the host of a configured endpoint need not reveal it.
    std::string sigv4 = "aws:amz:" + region + ":s3";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keys travel as they are, no dot-segment rewriting
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    // Curl keeps pointers to this list, the error buffer, the answer's string, the watch and the
    // body, so all of them must live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which would be unsound on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The clock starts with this object, after any file has been hashed, so hashing time is not
    // charged to the store.
    Watch watch{curl, limits, expected_size};
    if (body.bytes) watch.known_size = body.bytes->size();
    if (body.file) watch.known_size = body.file->size();
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // A hard stop at twice the allowance, should the progress callback not be called in time; a
    // download of unknown size is bounded by the callback once its length is announced.
    if (watch.known_size > 0 || method != "GET")
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * watch.whole(watch.known_size).count()));
    // Progress reports are off by default, and without this line watch_progress would not be
    // called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    if (method == "PUT" && body.file) {
      // Upload mode already makes the request a PUT. The size set below lets curl announce a
      // Content-Length instead of sending the body in chunks.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file_body);
      curl_easy_setopt(curl, CURLOPT_READDATA, &body);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.file->size()));
    } else if (method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
      // Curl does not copy this buffer, and the explicit size lets zero bytes through. The custom
      // method replaces only the word POST; curl's default form content type is still suppressed
      // by the header set earlier.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.bytes->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.bytes->size()));
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    r.code = curl_easy_perform(curl);
    // Checked first because an aborted read also ends as CURLE_ABORTED_BY_CALLBACK, and the file's
    // message is the more exact one.
    if (body.read_error) {
      r.error = *body.read_error;
      r.local = true;
    } else if (r.code == CURLE_ABORTED_BY_CALLBACK && !watch.reason.empty()) {
      r.error = watch.reason;
    } else if (r.code != CURLE_OK) {
      // Curl does not fill the buffer for every error, so the general text for the code stands in
      // when it is empty.
      r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
    }
    // Has to be read before the handle is released; it stays 0 when no answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
  }

  static constexpr int kLocks = 8;
  boost::asio::thread_pool workers;
  CURLSH* share = nullptr;
  std::mutex locks[kLocks];
  std::string base_url;
  std::string region;
  std::string userpwd;
  bool path_style;
  Deadlines limits;
};

// The slash is among the kept characters, so the key's segments remain path segments: "a b/c+d"
// becomes "a%20b/c%2Bd".
std::string encode_key(std::string_view key) { return vostrel_common::percent_encode(key, "-._~/"); }

std::expected<ObjectStorage, vostrel_common::ErrorChain> ObjectStorage::try_new(
    const vostrel_config::ObjectStorageConfig& config) {
  ObjectStorage s;
  s.client_ = std::make_shared<Client>(config);
  s.bucket_ = config.bucket;
  s.region_ = config.region;
  s.force_path_style_ = config.force_path_style;
  if (config.url) {
    // Trailing slashes are removed so that public_object_url can join the parts with single ones.
    std::string endpoint = *config.url;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    s.endpoint_ = std::move(endpoint);
  }
  return s;
}

namespace {

std::string describe(const Response& r) {
  if (r.code != CURLE_OK) return r.error;
  // The answer is cut to 512 bytes to keep error messages and log lines short.
  return fmt::format("HTTP status {}: {}", r.status, r.body.substr(0, 512));
}

bool is_missing(const Response& r) {
  // The status alone is not enough, because a missing bucket is also answered with 404; the error
  // code in the body tells the two apart.
  return r.code == CURLE_OK && r.status == 404 && r.body.find("NoSuchKey") != std::string::npos;
}

// Unreachable, late, or a server error: the store may serve the same call later.
bool is_unavailable(const Response& r) {
  if (r.code != CURLE_OK) return !r.local;
  return r.status >= 500;
}

StorageError failure(const Response& r, std::string context) {
  return StorageError{vostrel_common::ErrorChain(describe(r)).context(std::move(context)), is_missing(r),
                      is_unavailable(r)};
}

}  // namespace

namespace {

// Owns everything that the worker will read, so the data stays alive for the blocking call. `body`
// and `file` are both null for GET and DELETE.
struct Request {
  std::string method;
  std::string url;
  Bytes body;
  std::optional<std::string> content_type;
  std::shared_ptr<const vostrel_common::SpoolFile> file;  // the body, when it is a file
  std::uint64_t expected_size = 0;
};

// Runs on one of the client's workers: the HTTP call (and a file's reading) blocks there, not on
// an I/O thread.
boost::asio::awaitable<Response> perform_on_worker(std::shared_ptr<ObjectStorage::Client> client, Request req) {
  // Client and request are held in this coroutine's frame, which keeps the raw pointers in Body
  // valid until perform returns.
  co_return client->perform(req.method, req.url, Body{req.body.get(), req.file.get()}, req.content_type,
                            req.expected_size);
}

boost::asio::awaitable<Response> call(std::shared_ptr<ObjectStorage::Client> client, Request req) {
  // The reference is taken first because the next statement moves `client` away, and the order in
  // which arguments are evaluated is not fixed. The pool itself stays alive through the moved
  // pointer.
  auto& workers = client->workers;
  co_return co_await boost::asio::co_spawn(workers, perform_on_worker(std::move(client), std::move(req)),
                                           boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<void, StorageError>> put_object(std::shared_ptr<ObjectStorage::Client> client,
                                                                    std::string bucket, std::string key, Request req) {
  Response r = co_await call(std::move(client), std::move(req));
  if (r.code == CURLE_OK && r.status / 100 == 2) co_return std::expected<void, StorageError>{};
  co_return std::unexpected(failure(r, fmt::format("PutObject s3://{}/{}", bucket, key)));
}

}  // namespace

boost::asio::awaitable<std::expected<void, StorageError>> ObjectStorage::put_bytes(
    std::string key, Bytes body, std::optional<std::string> content_type) {
  // The URL is built while `key` still has its content; the next line moves it away for use in the
  // error message.
  Request req{"PUT", client_->object_url(bucket_, key), std::move(body), std::move(content_type), nullptr};
  co_return co_await put_object(client_, bucket_, std::move(key), std::move(req));
}

boost::asio::awaitable<std::expected<void, StorageError>> ObjectStorage::put_file(
    std::string key, std::shared_ptr<const vostrel_common::SpoolFile> file, std::optional<std::string> content_type) {
  Request req{"PUT", client_->object_url(bucket_, key), nullptr, std::move(content_type), std::move(file)};
  co_return co_await put_object(client_, bucket_, std::move(key), std::move(req));
}

boost::asio::awaitable<std::expected<void, StorageError>> ObjectStorage::put_bytes(
    std::string key, std::vector<std::uint8_t> body, std::optional<std::string> content_type) {
  // Copies the bytes once into a shared string, which then selects the overload taking Bytes.
  auto shared = std::make_shared<const std::string>(body.begin(), body.end());
  co_return co_await put_bytes(std::move(key), std::move(shared), std::move(content_type));
}

boost::asio::awaitable<std::expected<Bytes, StorageError>> ObjectStorage::get_bytes(
    std::string key, std::optional<std::uint64_t> expected_size) {
  // An absent size becomes 0, the mark for unknown. The value only sets the time allowance and is
  // not compared with the length received.
  Request req{"GET", client_->object_url(bucket_, key), nullptr, std::nullopt, nullptr, expected_size.value_or(0)};
  Response r = co_await call(client_, std::move(req));
  if (r.code == CURLE_OK && r.status / 100 == 2) co_return std::make_shared<const std::string>(std::move(r.body));
  co_return std::unexpected(failure(r, fmt::format("GetObject s3://{}/{}", bucket_, key)));
}

boost::asio::awaitable<std::expected<void, StorageError>> ObjectStorage::delete_object(std::string key) {
  Request req{"DELETE", client_->object_url(bucket_, key), nullptr, std::nullopt, nullptr};
  Response r = co_await call(client_, std::move(req));
  // Any 404 counts as success, whatever the body says, so deleting the same key twice succeeds
  // both times.
  if (r.code == CURLE_OK && (r.status / 100 == 2 || r.status == 404)) co_return std::expected<void, StorageError>{};
  co_return std::unexpected(failure(r, fmt::format("DeleteObject s3://{}/{}", bucket_, key)));
}

std::string StorageError::text() const { return fmt::format("{}", fmt::join(chain.messages(), ": ")); }

// Storage and key are taken by value and live in the coroutine's frame. `target` is only a view,
// so its text must outlive the whole operation.
boost::asio::awaitable<void> discard(ObjectStorage storage, std::string key, std::string_view target) {
  auto removed = co_await storage.delete_object(key);
  if (!removed)
    vostrel_common::log::warn(target, "object left behind in the store", {{"key", key}, {"error", removed.error().text()}});
}

std::string ObjectStorage::public_object_url(std::string_view key) const {
  std::string encoded = encode_key(key);
  if (endpoint_) return *endpoint_ + "/" + bucket_ + "/" + encoded;
  if (force_path_style_) return fmt::format("https://s3.{}.{}/{}/{}", region_, kS3Domain, bucket_, encoded);
  return fmt::format("https://{}.s3.{}.{}/{}", bucket_, region_, kS3Domain, encoded);
}

}  // namespace vostrel_storage
