/*
 * Keeps the server's certificate and key files usable and yields the digest of the leaf
 * certificate. ensure_tls drives the rest: it resolves the two paths and, with auto_generate off,
 * merely checks that the files exist. With it on, the pair is checked, replaced when missing, due
 * for rotation, unreadable or mismatched, and then hashed, all under one file lock so that
 * processes using the same certificate path take turns. New files are put in place by rename, so a
 * reader does not meet a half-written one.
 */
#include "server/src/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "launch/config.hpp"
#include "common/log.hpp"

namespace vostrel_server::tls {

using vostrel_common::ErrorChain;
using vostrel_common::fail;
using vostrel_common::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTlsTarget = "vostrel_server::tls";
constexpr const char* kDefaultCert = "tls/dev/fullchain.pem";
constexpr const char* kDefaultKey = "tls/dev/privkey.pem";

// Makes a unique_ptr deleter of an OpenSSL free function named at compile time, so that the early
// returns below release what was built so far.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes the number instead of reading errno itself, because callers may run close or unlink first,
// and those can change errno.
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string openssl_error() { return config::openssl_error("certificate generator failed"); }

// A lookup that fails, for a missing file or an unreadable directory, counts as not regular: the
// error code is dropped and the result is false.
bool is_regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// The first certificate of a PEM text, parsed.
Result<X509Ptr> first_certificate(std::string_view text, const std::string& path) {
  auto blocks = config::pem_blocks(text);
  if (!blocks) return std::unexpected(std::move(blocks.error()).context("parse certificate PEM"));
  for (const auto& b : *blocks) {
    // Other blocks, such as a private key in the same file, are passed over.
    if (b.label != "CERTIFICATE") continue;
    const unsigned char* p = b.der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    // d2i_X509 moves p past what it has read, so p must land exactly on the end of the block;
    // trailing bytes are an error and not ignored.
    if (!x || p != b.der.data() + b.der.size()) return fail(fmt::format("parse X.509: {}", openssl_error()));
    return x;
  }
  return fail(fmt::format("no certificate in {}", path));
}

std::optional<time_t> to_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, which timegm expects; mktime would shift it by the local time
  // zone.
  return timegm(&tm);
}

Result<void> create_parent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare file name such as cert.pem has no parent part and lands in the current directory, so
  // there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ErrorChain(ec.message()).context(fmt::format("create {}", parent.string())));
  return {};
}

// An exclusive lock held while the pair is checked, generated and read.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::string& cert_path) {
    fs::path cert(cert_path);
    // For tls/dev/fullchain.pem the lock is tls/dev/.fullchain.pem.lock. The certificate itself
    // could not serve: write_atomic replaces it by rename, and a waiter would end up with a lock
    // on the old inode.
    fs::path lock = cert.parent_path() / ("." + cert.filename().string() + ".lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(ErrorChain(os_error(errno)).context(fmt::format("lock {}", lock.string())));
    // Blocks until the present holder is done; a signal that interrupts the wait just starts it
    // again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(ErrorChain(os_error(e)).context(fmt::format("lock {}", lock.string())));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so a single destructor closes the descriptor and the lock is not
  // dropped early.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  // The lock file stays on disk. Removing it would let one process hold the old inode while
  // another locks a newly created file of the same name.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// value uses the syntax of OpenSSL's extension configuration, where a leading "critical," marks
// the extension as critical. X509_add_ext stores a copy, so ext is still freed here.
Result<void> add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return fail(openssl_error());
  return {};
}

Result<NamesPtr> subject_alt_names(const std::vector<std::string>& entries) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& entry : entries) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    unsigned char addr[16];
    int len = 0;
    if (inet_pton(AF_INET, entry.c_str(), addr) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, entry.c_str(), addr) == 1) {
      len = 16;
    }
    if (len > 0) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(ip, addr, len);
      // gn now owns ip, as names will own gn after the push below. That is why the explicit free
      // stands only on the path that leaves before the push.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      // DNS names are stored as IA5String, which holds ASCII only, so an internationalised name
      // has to be given in its xn-- form.
      for (unsigned char c : entry) {
        if (c >= 0x80) {
          GENERAL_NAME_free(gn);
          return fail(fmt::format("subject alternative name {} is neither an IP address nor ASCII",
                                  vostrel_config::quoted(entry)));
        }
      }
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, entry.data(), static_cast<int>(entry.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  return names;
}

// One body serves both certificate and key, since captureless lambdas convert to this function
// pointer. An empty string means failure, and the caller has to test for it.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (write(bio.get(), object) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before bio is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// With auto_generate on, each path falls back to its default separately, so a configured
// certificate path can go with the default key path. With it off both are required, and the
// certificate path is reported first.
Result<Paths> resolve_paths(const vostrel_config::TLS& tls) {
  if (tls.auto_generate) {
    return Paths{std::string(tls.configured_cert_path().value_or(kDefaultCert)),
                 std::string(tls.configured_key_path().value_or(kDefaultKey))};
  }
  if (!tls.configured_cert_path()) return fail("tls.cert_path is required when auto_generate = false");
  if (!tls.configured_key_path()) return fail("tls.key_path is required when auto_generate = false");
  return Paths{std::string(*tls.configured_cert_path()), std::string(*tls.configured_key_path())};
}

// True asks for a new pair and false keeps the present one. An error means the certificate could
// not be read or parsed, which ensure_tls also answers with a new pair. The key's content is not
// looked at here; key_matches_certificate does that.
Result<bool> should_generate_or_rotate(const std::string& cert_path, const std::string& key_path) {
  if (!is_regular(cert_path) || !is_regular(key_path)) return true;
  auto text = config::read_file(cert_path);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("read {}", cert_path)));
  auto cert = first_certificate(*text, cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto not_before = to_time(X509_get0_notBefore(cert->get()));
  auto not_after = to_time(X509_get0_notAfter(cert->get()));
  if (!not_before || !not_after) return fail("parse X.509: invalid validity time");
  auto now = std::chrono::system_clock::now();
  auto nb = std::chrono::system_clock::from_time_t(*not_before);
  auto na = std::chrono::system_clock::from_time_t(*not_after);
  // Exactly at either limit the certificate is still kept. Age counts from notBefore, which
  // generate_cert_pair sets kBackdateSeconds into the past, so a new certificate already starts
  // with that age.
  return now - nb > std::chrono::seconds(kMaxAgeSeconds) ||
         na - now < std::chrono::seconds(kMinRemainingSeconds);
}

bool key_matches_certificate(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = config::read_file(cert_path);
  auto key_text = config::read_file(key_path);
  // Unreadable or unparsable files count as a mismatch, so the caller has one answer to act on.
  if (!cert_text || !key_text) return false;
  auto cert = first_certificate(*cert_text, cert_path);
  if (!cert) return false;
  // The BIO reads key_text in place without copying it, so the string has to outlive the parse.
  BioPtr bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  bool ok = key && X509_check_private_key(cert->get(), key.get()) == 1;
  // A failed parse or comparison leaves entries in the thread's OpenSSL error queue; cleared here,
  // they cannot turn up in a later, unrelated error report.
  ERR_clear_error();
  return ok;
}

Result<void> generate_cert_pair(const std::string& cert_path, const std::string& key_path,
                                const std::optional<std::vector<std::string>>& sans) {
  // An absent list and an empty one are treated alike: both give localhost and the two loopback
  // addresses.
  std::vector<std::string> entries =
      sans && !sans->empty() ? *sans : std::vector<std::string>{"localhost", "127.0.0.1", "::1"};
  auto names = subject_alt_names(entries);
  if (!names) return std::unexpected(names.error());

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error());
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all;
  // another length is refused below.
  unsigned char point[65];
  size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &point_len) != 1 ||
      point_len != sizeof point) {
    return fail(openssl_error());
  }

  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  // Serial: the first 20 bytes of SHA-256 of the public point, kept positive.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // DER integers are signed, so a first byte of 0x9a would get a zero byte before it and make the
  // serial 21 bytes long. Masked to 0x1a it stays within 20.
  digest[0] &= 0x7F;
  BnPtr serial(BN_bin2bn(digest, 20, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return fail(openssl_error());
  }

  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vostrel-dev"),
                             -1, -1, 0);
  // Issuer equals subject, as the certificate is self-signed. The name is copied at this point, so
  // its entries must be complete.
  X509_set_issuer_name(x.get(), name);

  // A client whose clock is slow by less than kBackdateSeconds still accepts the certificate. The
  // end is counted from this shifted start, not from now.
  time_t not_before = std::time(nullptr) - kBackdateSeconds;
  time_t not_after = not_before + static_cast<time_t>(kValidityDays) * 86'400;
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) == nullptr) {
    return fail(openssl_error());
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail(openssl_error());

  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(openssl_error());
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  if (auto r = add_extension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment"); !r)
    return r;
  if (auto r = add_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth"); !r) return r;
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would invalidate the certificate.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(openssl_error());

  std::string cert_pem =
      pem_of([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x.get());
  std::string key_pem = pem_of(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (cert_pem.empty() || key_pem.empty()) return fail(openssl_error());

  // Nothing has touched the disk up to here, so a failure while building the certificate leaves an
  // existing pair as it was.
  if (auto r = create_parent(cert_path); !r) return r;
  if (auto r = write_atomic(cert_path, cert_pem, 0666); !r) return r;
  // The key follows the certificate. A stop between the two writes leaves a new certificate beside
  // the old key, which key_matches_certificate detects at the next start.
  if (auto r = write_atomic(key_path, key_pem, 0600); !r) return r;
  if (::chmod(key_path.c_str(), 0600) != 0) {
    return std::unexpected(ErrorChain(os_error(errno)).context(fmt::format("chmod 600 {}", key_path)));
  }
  return {};
}

// The temporary file lies in the target's own directory because rename does not work across file
// systems. A reader of target thus finds the old content or the new, not a part of it.
Result<void> write_atomic(const std::string& target, std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  fs::path t(target);
  fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
  std::string name = t.filename().string();
  if (name.empty()) name = "pem";
  unsigned char rnd[4] = {};
  RAND_bytes(rnd, sizeof rnd);
  // A name of its own per writer, so that concurrent writers never share a temporary file.
  fs::path tmp = dir / fmt::format(".{}.tmp.{}.{}.{:02x}{:02x}{:02x}{:02x}", name, ::getpid(), counter++,
                                   rnd[0], rnd[1], rnd[2], rnd[3]);
  auto write_error = [&](int e) {
    return std::unexpected(ErrorChain(os_error(e)).context(fmt::format("write {}", tmp.string())));
  };
  // Created with its final mode, so a key is never readable by others, not even for a moment.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return write_error(errno);
  size_t done = 0;
  // write may take fewer bytes than asked for: if 600 of 1000 go out, done is 600 and the next
  // round sends the other 400.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return write_error(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return write_error(e);
  }
  // The content was synced before this point; renaming earlier could, after a crash, leave the
  // target name on an empty or partial file.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        ErrorChain(os_error(e)).context(fmt::format("rename {} -> {}", tmp.string(), target)));
  }
  // Syncing the directory makes the rename itself last through a crash. This is best effort: the
  // new file is already in place, so a failure is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Hashes the DER form of the first certificate and not the file's text, so line breaks or further
// chain certificates do not change the digest.
Result<Digest> leaf_cert_hash(const std::string& cert_path) {
  auto context = fmt::format("load {}", cert_path);
  auto text = config::read_file(cert_path);
  if (!text) return std::unexpected(std::move(text.error()).context(context));
  auto cert = first_certificate(*text, cert_path);
  if (!cert) return std::unexpected(std::move(cert.error()).context(context));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and OPENSSL_free has to release it.
  int len = i2d_X509(cert->get(), &der);
  if (len <= 0) return std::unexpected(ErrorChain(openssl_error()).context(context));
  Digest d;
  SHA256(der, static_cast<size_t>(len), d.data());
  OPENSSL_free(der);
  return d;
}

// Joins lower-case hex pairs with colons: bytes 0x0a, 0xff and 0x03 come out as 0a:ff:03.
std::string digest_hex(const Digest& digest) {
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

Result<std::optional<Digest>> ensure_tls(vostrel_config::VostrelConfig& cfg) {
  auto paths = resolve_paths(cfg.tls);
  if (!paths) return std::unexpected(paths.error());

  if (!cfg.tls.auto_generate) {
    if (!is_regular(paths->cert)) return fail(fmt::format("TLS cert_path does not exist: {}", paths->cert));
    if (!is_regular(paths->key)) return fail(fmt::format("TLS key_path does not exist: {}", paths->key));
    cfg.tls.set_resolved_paths(std::move(paths->cert), std::move(paths->key));
    // An empty optional is success without a digest, as distinct from the error returns above.
    return std::optional<Digest>{};
  }

  // The lock file lies in this directory, so it has to exist before acquire is called.
  if (auto r = create_parent(paths->cert); !r) return std::unexpected(r.error());
  auto lock = FileLock::acquire(paths->cert);
  if (!lock) return std::unexpected(lock.error());

  bool generate = false;
  // The order matters: the key is compared only once both files are known to exist and the
  // certificate is readable and not due for rotation.
  if (auto answer = should_generate_or_rotate(paths->cert, paths->key); !answer) {
    // A pair we cannot read is replaced: it is ours to maintain while auto_generate is on.
    vostrel_common::log::warn(kTlsTarget, "TLS certificate unusable; generating a new one",
                              {{"error", answer.error().message()}});
    generate = true;
  } else if (*answer) {
    generate = true;
  } else if (!key_matches_certificate(paths->cert, paths->key)) {
    vostrel_common::log::warn(kTlsTarget, "TLS key does not match the certificate; generating a new pair",
                              {{"cert_path", paths->cert}, {"key_path", paths->key}});
    generate = true;
  }
  if (generate) {
    if (auto r = generate_cert_pair(paths->cert, paths->key, cfg.tls.subject_alt_names); !r) {
      return std::unexpected(r.error());
    }
    vostrel_common::log::info(
        kTlsTarget, fmt::format("generated TLS certificate (ECDSA P-256, {} day validity)", kValidityDays),
        {{"cert_path", paths->cert}, {"key_path", paths->key}});
  }
  // Read while the lock is held: the digest is that of the pair as this process leaves it.
  auto digest = leaf_cert_hash(paths->cert);
  cfg.tls.set_resolved_paths(paths->cert, paths->key);
  if (!digest) return std::unexpected(digest.error());
  vostrel_common::log::info(kTlsTarget,
                            "leaf certificate SHA-256 digest (WebTransport serverCertificateHashes)",
                            {{"digest", digest_hex(*digest)}});
  return std::optional<Digest>(*digest);
}

}  // namespace vostrel_server::tls
