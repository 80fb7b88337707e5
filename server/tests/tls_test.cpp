/*
 * Checks the TLS set-up by running it on real files and reading the results back with the openssl
 * command line, so certificates and keys are judged by a second implementation. The small helpers
 * at the top turn openssl's printed answers into values that compare with the library's: text,
 * plain hex digests and epoch seconds. Every test works in a temporary folder of its own, and
 * those that rely on the default relative paths go through ensure_in, which switches the working
 * directory. The tests cover a fresh start, the decision to rotate, operator-supplied files,
 * chains and several processes starting together.
 */
#include "server/src/tls.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch/config.hpp"
#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;
using vostrel_common::Result;

// Standard error is merged into the output, so when openssl fails its message appears in the
// failed comparison. The trailing newline is kept, which is why the expected texts end in one.
std::string x509(const std::string& cert, const std::string& args) {
  return sh("openssl x509 -in '" + cert + "' -noout " + args + " 2>&1");
}

std::string openssl_digest(const std::string& cert) {
  std::string out = sh("openssl x509 -in '" + cert + "' -outform der | sha256sum");
  // sha256sum prints 64 hex digits, two for each of the 32 bytes, followed by the input's name,
  // which is cut off here.
  return out.substr(0, 64);
}

// Only the colons are removed, so the digits must already be lower case to equal what sha256sum
// prints.
std::string plain_hex(const tls::Digest& d) {
  std::string hex = tls::digest_hex(d);
  std::erase(hex, ':');
  return hex;
}

// Takes a line such as "notBefore=Jan  1 00:00:00 2030 GMT", keeps what follows the "=", and lets
// date convert it to seconds since the epoch. Text that yields no number makes std::stol throw.
long epoch(const std::string& openssl_date_line) {
  std::string date = openssl_date_line.substr(openssl_date_line.find('=') + 1);
  date.erase(date.find_last_not_of('\n') + 1);
  return std::stol(sh("date -u -d '" + date + "' +%s"));
}

// Runs ensure_tls with the working directory set to `dir`, as a mode does.
Result<std::optional<tls::Digest>> ensure_in(const TempDir& dir, vostrel_config::VostrelConfig& cfg) {
  // The default certificate paths are relative, so the working directory decides where the pair
  // lands. It belongs to the whole process, hence the old one is put back before the result is
  // returned.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  auto r = tls::ensure_tls(cfg);
  std::filesystem::current_path(old);
  return r;
}

TEST(EnsureTls, FreshFolderGetsTheDevelopmentCertificate) {
  TempDir dir;
  vostrel_config::VostrelConfig cfg;
  // The two clock readings enclose the generation, which bounds the certificate's start time
  // without knowing the exact second it was made.
  const long generated_from = std::time(nullptr);
  auto digest = ensure_in(dir, cfg);
  const long generated_by = std::time(nullptr);
  ASSERT_TRUE(digest) << digest.error().report();
  // There are two layers: the Result says whether the call succeeded, and the optional inside it
  // holds a digest when the pair is a generated one.
  ASSERT_TRUE(*digest);
  const std::string cert = dir / "tls/dev/fullchain.pem";
  const std::string key = dir / "tls/dev/privkey.pem";
  EXPECT_EQ(cfg.tls.cert_path(), "tls/dev/fullchain.pem");
  EXPECT_EQ(cfg.tls.key_path(), "tls/dev/privkey.pem");

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(plain_hex(**digest), openssl_digest(cert));

  // Equal subject and issuer names are what a self-signed certificate shows.
  EXPECT_EQ(x509(cert, "-subject"), "subject=CN = vostrel-dev\n");
  EXPECT_EQ(x509(cert, "-issuer"), "issuer=CN = vostrel-dev\n");
  // The comparison is exact, including openssl's space after the colon and its long form of the
  // IPv6 loopback address ::1.
  EXPECT_EQ(x509(cert, "-ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n    DNS:localhost, IP Address:127.0.0.1, IP "
            "Address:0:0:0:0:0:0:0:1\n");
  EXPECT_EQ(x509(cert, "-ext keyUsage"),
            "X509v3 Key Usage: critical\n    Digital Signature, Key Encipherment\n");
  EXPECT_EQ(x509(cert, "-ext extendedKeyUsage"),
            "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n");
  std::string text = x509(cert, "-text");
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  // These extensions must be absent, so adding either to the generator fails here.
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos);

  long not_before = epoch(x509(cert, "-startdate"));
  long not_after = epoch(x509(cert, "-enddate"));
  // 13 days are 1123200 seconds. Both ends come from the certificate itself, so this check does
  // not depend on the clock.
  EXPECT_EQ(not_after - not_before, 13 * 86400);
  // Five minutes back from the moment of generation (the openssl reads since then take their time).
  EXPECT_GE(not_before, generated_from - 300);
  EXPECT_LE(not_before, generated_by - 300);

  // Serial: SHA-256 of the uncompressed public point, first 20 bytes, top bit cleared.
  std::string point_hash = sh("openssl pkey -in '" + key + "' -pubout -outform der | tail -c 65 | sha256sum");
  // The hash is taken over the last 65 bytes of the DER public key: a format byte and two 32-byte
  // coordinates. Clearing the top bit of its first byte keeps the serial a positive number in DER;
  // A3, for example, becomes 23.
  int first = std::stoi(point_hash.substr(0, 2), nullptr, 16) & 0x7F;
  std::string expected_serial = point_hash.substr(0, 40);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", first);
  expected_serial.replace(0, 2, buf);
  // openssl prints the serial in upper case while sha256sum prints lower case.
  std::transform(expected_serial.begin(), expected_serial.end(), expected_serial.begin(), ::toupper);
  std::string serial = x509(cert, "-serial");
  serial = serial.substr(serial.find('=') + 1);
  serial.erase(serial.find_last_not_of('\n') + 1);
  while (expected_serial.starts_with("00")) expected_serial.erase(0, 2);
  // Leading zero bytes were dropped from the expected text because openssl prints the serial as a
  // number: 00AB... appears as AB...
  EXPECT_EQ(serial, expected_serial);

  // A second start keeps the pair and its digest.
  std::string before = slurp(cert);
  // A new config has no paths filled in by the first run, so the second run has to find the
  // existing pair by itself.
  vostrel_config::VostrelConfig again;
  auto second = ensure_in(dir, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, **digest);
  EXPECT_EQ(slurp(cert), before);
}

// Every case begins with a good generated pair, damages it in one way, and expects the next start
// to replace it without an error. That includes a certificate file with no certificate in it,
// which should_generate_or_rotate reports as an error when called directly.
TEST(EnsureTls, ReplacesPairsThatWillNotServe) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; all they need
    // arrives as arguments.
    void (*spoil)(const std::string& cert, const std::string& key, const TempDir& dir);
  };
  const Case cases[] = {
      {"a certificate with one day left",
       [](const std::string& cert, const std::string& key, const TempDir&) {
         // Certificate and key are both rewritten and belong together, so the short remaining
         // validity is the only ground for replacement.
         openssl_cert(cert, key, "ec -pkeyopt ec_paramgen_curve:P-256", 1);
       }},
      {"a missing key",
       [](const std::string&, const std::string& key, const TempDir&) { std::remove(key.c_str()); }},
      {"a key of another certificate",
       [](const std::string&, const std::string& key, const TempDir& dir) {
         // The new certificate goes to o.pem and only its key lands on the development key's path,
         // leaving two valid files that do not match.
         openssl_cert(dir / "o.pem", key, "ec -pkeyopt ec_paramgen_curve:P-256", 10);
       }},
      {"a certificate file holding only a key",
       [](const std::string& cert, const std::string& key, const TempDir&) { spit(cert, slurp(key)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    vostrel_config::VostrelConfig cfg;
    ASSERT_TRUE(ensure_in(dir, cfg));
    const std::string cert = dir / "tls/dev/fullchain.pem";
    const std::string key = dir / "tls/dev/privkey.pem";
    c.spoil(cert, key, dir);
    // Read after the damage, so the later inequality proves a rewrite. Where only the key was
    // touched, it shows that the certificate is renewed along with the key.
    std::string spoiled = slurp(cert);
    vostrel_config::VostrelConfig again;
    auto digest = ensure_in(dir, again);
    ASSERT_TRUE(digest) << digest.error().report();
    EXPECT_NE(slurp(cert), spoiled);
    EXPECT_EQ(x509(cert, "-subject"), "subject=CN = vostrel-dev\n");
    EXPECT_TRUE(tls::key_matches_certificate(cert, key));
    EXPECT_EQ(plain_hex(**digest), openssl_digest(cert));
  }
}

// Separates a "yes, generate" answer from an error: a missing key means true, while a certificate
// file that exists but cannot be used is reported as a failure.
TEST(EnsureTls, RotationDecisionAndItsErrors) {
  TempDir dir;
  openssl_cert(dir / "long.pem", dir / "long.key", "ec -pkeyopt ec_paramgen_curve:P-256", 10);
  openssl_cert(dir / "short.pem", dir / "short.key", "ec -pkeyopt ec_paramgen_curve:P-256", 1);
  EXPECT_EQ(tls::should_generate_or_rotate(dir / "long.pem", dir / "long.key"), false);
  EXPECT_EQ(tls::should_generate_or_rotate(dir / "short.pem", dir / "short.key"), true);
  EXPECT_EQ(tls::should_generate_or_rotate(dir / "long.pem", dir / "none.key"), true);
  auto no_cert = tls::should_generate_or_rotate(dir / "long.key", dir / "long.key");
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message(), "no certificate in " + dir / "long.key");
  // The markers and the base64 are well formed, so reading the PEM block succeeds and the failure
  // comes from the X.509 parser.
  spit(dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto junk = tls::should_generate_or_rotate(dir / "junk.pem", dir / "long.key");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("parse X.509: ")) << junk.error().message();
}

// A P-256 certificate whose validity starts `start_offset` seconds from now and lasts `lifetime`.
void dated_cert(const std::string& cert, const std::string& key, long start_offset, long lifetime) {
  // The start time is written into the script as an offset in seconds, so a negative value gives a
  // certificate that began in the past. Name and serial are fixed and differ from those of a
  // generated pair.
  std::string script =
      "import datetime as d\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "k = ec.generate_private_key(ec.SECP256R1())\n"
      "n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'old')])\n"
      "nb = d.datetime.now(d.timezone.utc) + d.timedelta(seconds=" +
      std::to_string(start_offset) +
      ")\n"
      "c = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())\n"
      "     .serial_number(1).not_valid_before(nb).not_valid_after(nb + d.timedelta(seconds=" +
      std::to_string(lifetime) +
      "))\n"
      "     .sign(k, hashes.SHA256()))\n"
      "open('" +
      cert +
      "', 'wb').write(c.public_bytes(serialization.Encoding.PEM))\n"
      "open('" +
      key +
      "', 'wb').write(k.private_bytes(serialization.Encoding.PEM, "
      "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))\n";
  spit(cert + ".py", script);
  sh("/usr/bin/python3 '" + cert + ".py'");
}

// Remaining validity and age can each force a rotation. The first case has two days less 300
// seconds left (172500 s) and is kept; the second has one day less 360 seconds (86040 s) and is
// replaced. The third still has 386 days left, so its age alone must decide. The extra 300 seconds
// match the backdating of generated certificates.
TEST(EnsureTls, AgeAndRemainingValidityDecide) {
  constexpr long kDay = 86400;
  struct Case {
    const char* name;
    long start_offset;
    long lifetime;
    bool rotate;
  };
  const Case cases[] = {
      {"generated 11 days ago", -11 * kDay - 300, 13 * kDay, false},
      {"generated 12 days and a minute ago", -12 * kDay - 60 - 300, 13 * kDay, true},
      {"long-lived but older than 13 days", -14 * kDay, 400 * kDay, true},
      {"not yet valid", 2 * kDay, 10 * kDay, false},
      {"expired", -20 * kDay, 10 * kDay, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dated_cert(dir / "c.pem", dir / "k.pem", c.start_offset, c.lifetime);
    auto r = tls::should_generate_or_rotate(dir / "c.pem", dir / "k.pem");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.rotate) << c.name;
  }
}

// An empty list selects the defaults. Otherwise names keep their order, address literals become IP
// entries and the rest DNS entries; a name with bytes outside ASCII is refused.
TEST(EnsureTls, SubjectAlternativeNames) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // the SAN line, or empty when generation fails
  };
  const Case cases[] = {
      {{}, "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {{"::1", "example.test"}, "IP Address:0:0:0:0:0:0:0:1, DNS:example.test"},
      {{"10.0.0.1"}, "IP Address:10.0.0.1"},
      {{"b\xC3\xA4r.test"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = tls::generate_cert_pair(dir / "c.pem", dir / "k.pem", c.names);
    if (c.expected.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(x509(dir / "c.pem", "-ext subjectAltName"),
              "X509v3 Subject Alternative Name: \n    " + c.expected + "\n");
  }
}

TEST(EnsureTls, OperatorFilesAndPathErrors) {
  TempDir dir;
  openssl_cert(dir / "c.pem", dir / "k.pem", "ec -pkeyopt ec_paramgen_curve:P-256", 400);
  std::filesystem::create_directory(dir.path / "adir");
  struct Case {
    bool auto_generate;
    // An unset path and an empty one are distinct here, and the first two cases expect the same
    // kind of "is required" error for both.
    std::optional<std::string> cert, key;
    std::string error;  // outermost message; empty for success
  };
  // A directory at the certificate path counts as a file that does not exist. In the last case
  // neither folder exists beforehand: the certificate's is created, the key's is not, so writing
  // fails at the key.
  const Case cases[] = {
      {false, dir / "c.pem", std::nullopt, "tls.key_path is required when auto_generate = false"},
      {false, std::string(""), dir / "k.pem", "tls.cert_path is required when auto_generate = false"},
      {false, dir / "adir", dir / "k.pem", "TLS cert_path does not exist: " + dir / "adir"},
      {false, dir / "c.pem", dir / "nope.pem", "TLS key_path does not exist: " + dir / "nope.pem"},
      {false, dir / "c.pem", dir / "k.pem", ""},
      {true, dir / "new/c.pem", dir / "elsewhere/k.pem", "write *"},
  };
  for (const auto& c : cases) {
    vostrel_config::VostrelConfig cfg;
    cfg.tls.auto_generate = c.auto_generate;
    cfg.tls.cert_path_setting = c.cert;
    cfg.tls.key_path_setting = c.key;
    // The paths are absolute, so the working directory does not matter and ensure_in is not
    // needed.
    auto r = tls::ensure_tls(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().report();
      EXPECT_FALSE(*r);  // operator files: no digest
      EXPECT_EQ(cfg.tls.cert_path(), *c.cert);
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    // A trailing "*" in the expected text asks for a prefix match on what precedes it; other texts
    // must match in full.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The certificate was written before the key's directory turned out to be missing.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "new/c.pem"));
}

TEST(EnsureTls, ChainDigestIsThatOfTheLeaf) {
  TempDir dir;
  openssl_cert(dir / "a.pem", dir / "a.key", "ec -pkeyopt ec_paramgen_curve:P-256", 5);
  openssl_cert(dir / "b.pem", dir / "b.key", "ec -pkeyopt ec_paramgen_curve:P-256", 5);
  // The two certificates are unrelated, so only their order in the file can make the first one the
  // leaf.
  spit(dir / "chain.pem", slurp(dir / "a.pem") + slurp(dir / "b.pem"));
  auto d = tls::leaf_cert_hash(dir / "chain.pem");
  ASSERT_TRUE(d);
  EXPECT_EQ(plain_hex(*d), openssl_digest(dir / "a.pem"));
  auto missing = tls::leaf_cert_hash(dir / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load " + dir / "none.pem");
}

// Uses processes, not threads, so the contenders have nothing but the file system to coordinate
// through.
TEST(EnsureTls, ConcurrentStartsEndWithOneMatchingPair) {
  TempDir dir;
  constexpr int kProcesses = 5;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vostrel_config::VostrelConfig cfg;
      cfg.tls.cert_path_setting = dir / "tls/fullchain.pem";
      cfg.tls.key_path_setting = dir / "tls/privkey.pem";
      auto r = tls::ensure_tls(cfg);
      // Each child writes to a file of its own for the parent to compare. It then leaves through
      // _exit, without running the destructor of `dir` or the rest of the test run, both of which
      // belong to the parent.
      if (r && *r) spit(dir / ("digest." + std::to_string(i)), plain_hex(**r));
      ::_exit(r ? 0 : 1);
    }
    // No child is waited for until all have been forked, which lets their runs overlap.
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so WIFEXITED is tested first and a crash counts
    // as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string cert = dir / "tls/fullchain.pem";
  EXPECT_TRUE(tls::key_matches_certificate(cert, dir / "tls/privkey.pem"));
  // Every process reported the digest of the pair that stayed.
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_EQ(slurp(dir / ("digest." + std::to_string(i))), openssl_digest(cert));
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "tls")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
