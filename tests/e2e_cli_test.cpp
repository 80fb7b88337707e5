// The executable's command line and process entry as a user meets them.
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vostrel-e2e-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs the server in `cwd` with `env` prepended to the command; colour is off so lines compare.
ProcessResult run_server(const std::string& args, const fs::path& cwd = fs::temp_directory_path(),
                         const std::string& env = "") {
  TempDir scratch;
  std::string cmd = "cd '" + cwd.string() + "' && env NO_COLOR=1 " + env + " " + VOSTREL_SERVER_BINARY + " " +
                    args + " 2>'" + (scratch.path / "err").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, slurp(scratch.path / "err")};
}

// The certificate's SHA-256 as openssl computes it, written as the server logs it (aa:bb:...).
std::string popen_digest(const std::string& cert) {
  std::string cmd = "openssl x509 -in '" + cert + "' -outform der | sha256sum";
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 128> buf{};
  size_t n = fread(buf.data(), 1, buf.size(), p);
  pclose(p);
  std::string hex(buf.data(), std::min<size_t>(n, 64));
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

const char* kConfig = R"(
[database]
url = "postgresql://vostrel@127.0.0.1:55432/vostrel"
[rabbitmq]
url = "amqp://guest:guest@127.0.0.1:55672/%2f"
[auth]
server_domain = "localhost"
active_signing_key_id = "primary"
jwt_signing_keys = { primary = "pem" }
[object_storage]
region = "us-east-1"
bucket = "vostrel"
access_key_id = "S3RVER"
secret_access_key = "S3RVER"
)";

TEST(Cli, VersionPrintsTheReleaseName) {
  ProcessResult r = run_server("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vostrel-server 2026.612.24275-alpha\n");
}

TEST(Cli, HelpGoesToStderrWithoutArgumentsAndToStdoutWhenAsked) {
  ProcessResult none = run_server("");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("vostrel-server 2026.612.24275-alpha\n\n")) << none.err;
  ProcessResult help = run_server("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, none.err);
}

TEST(Cli, RejectedCommandLines) {
  for (const char* args : {"api --bind localhost:4442", "standalone --http-bind 1.2.3.4", "router --api-host a:1",
                           "router --api-host a:1 --subscribe-host b:1 --voice-host c:1", "unknown", "api --version"}) {
    ProcessResult r = run_server(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << args << ": " << r.err;
  }
}

TEST(Modes, ErrorReportForm) {
  TempDir dir;
  struct Case {
    std::string args;
    std::string report;
  };
  const Case cases[] = {
      {"api", "Error: load configuration\n\nCaused by:\n    configuration file vostrel.toml not found\n"},
      {"video -c other", "Error: load configuration\n\nCaused by:\n    configuration file other not found\n"},
  };
  for (const auto& c : cases) {
    const bool subscribe = c.args == "subscribe";
    ProcessResult r = run_server(c.args, dir.path, subscribe ? "VOSTREL_RABBITMQ__URL=amqp://guest:guest@127.0.0.1:1/%2f" : "");
    EXPECT_EQ(r.status, 1) << c.args;
    if (subscribe) {
      EXPECT_TRUE(r.err.starts_with(c.report)) << r.err;
      EXPECT_NE(r.err.find("rabbitmq connection"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.report) << c.args;
    }
  }
  // The edge modes log their arguments before the configuration is read.
  ProcessResult standalone = run_server("standalone", dir.path);
  EXPECT_NE(standalone.out.find("vostrel_server::standalone_mode: StandaloneArgs {\n    config: ConfigArgs {\n"),
            std::string::npos)
      << standalone.out;
}

TEST(Modes, InvalidLogDirectivesWarnAndInfoStays) {
  TempDir dir;
  ProcessResult r = run_server("standalone", dir.path, "SPDLOG_LEVEL=loud,x=nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'loud'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'x=nope'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(" info "), std::string::npos) << r.out;
  ProcessResult quiet = run_server("standalone", dir.path, "SPDLOG_LEVEL=warn");
  EXPECT_EQ(quiet.out, "");
}

TEST(Modes, EachModeBootstrapsTlsAndNamesTheMissingService) {
  TempDir dir;
  std::ofstream(dir.path / "vostrel.toml") << kConfig;
  const std::string host_args = "--subscribe-host s:1 --voice-host v:1 --video-host w:1";
  struct Case {
    std::string args;
    std::string report;
  };
  const Case cases[] = {
      // The API service is built (alone, or first of the standalone mode's services): with this
      // configuration's placeholder key it stops at its first step.
      {"api",
       "Error: invalid auth signing key configuration: invalid signing key \"primary\": InvalidKeyFormat: not a "
       "PEM private key\n"},
      // The subscription service is built: its first broker connection fails on a closed port.
      {"subscribe", "Error: events consumer\n\nCaused by:\n"},
      // So is the voice service: its broker connection fails the same way.
      {"voice", "Error: voicehost rabbitmq\n\nCaused by:\n"},
      // The video service is built: its first broker connection fails on a closed port.
      {"video", "Error: videohost rabbitmq\n\nCaused by:\n"},
      {"standalone",
       "Error: invalid auth signing key configuration: invalid signing key \"primary\": InvalidKeyFormat: not a "
       "PEM private key\n"},
      {"router --api-host nohost " + host_args,
       "Error: --api-host\n\nCaused by:\n    \"nohost\": expected host:port (missing port)\n"},
      {"router --api-host a:1 --subscribe-host ::1 --voice-host v:1 --video-host w:1",
       "Error: --subscribe-host\n\nCaused by:\n    \"::1\": use bracketed IPv6, e.g. [::1]:443\n"},
  };
  for (const auto& c : cases) {
    const bool subscribe = c.args == "subscribe" || c.args == "voice" || c.args == "video";
    ProcessResult r = run_server(c.args, dir.path, subscribe ? "VOSTREL_RABBITMQ__URL=amqp://guest:guest@127.0.0.1:1/%2f" : "");
    EXPECT_EQ(r.status, 1) << c.args;
    if (subscribe) {
      EXPECT_TRUE(r.err.starts_with(c.report)) << r.err;
      EXPECT_NE(r.err.find("rabbitmq connection"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.report) << c.args;
    }
    // Every start logs the digest of the certificate it found or made.
    std::string cert = (dir.path / "tls/dev/fullchain.pem").string();
    std::string expected = popen_digest(cert);
    EXPECT_NE(r.out.find("vostrel_server::tls: leaf certificate SHA-256 digest (WebTransport "
                         "serverCertificateHashes) digest=" + expected),
              std::string::npos)
        << c.args << "\n" << r.out;
  }
  EXPECT_EQ(fs::status(dir.path / "tls/dev/privkey.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Modes, FiveProcessesStartedAtOnceShareOneMatchingPair) {
  TempDir dir;
  std::ofstream(dir.path / "vostrel.toml") << kConfig;
  std::string cmd = "cd '" + dir.path.string() + "' && for i in 1 2 3 4 5; do NO_COLOR=1 " + VOSTREL_SERVER_BINARY +
                    " api >out.$i 2>/dev/null & done; wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto sh = [&](const std::string& c) {
    std::string full = "cd '" + dir.path.string() + "' && " + c;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
  };
  std::string cert_key = sh("openssl x509 -in tls/dev/fullchain.pem -noout -pubkey");
  std::string key_key = sh("openssl pkey -in tls/dev/privkey.pem -pubout");
  EXPECT_FALSE(cert_key.empty());
  EXPECT_EQ(cert_key, key_key);
  // Each process logged the digest of the pair that stayed.
  std::string digest = popen_digest((dir.path / "tls/dev/fullchain.pem").string());
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(slurp(dir.path / ("out." + std::to_string(i))).find("digest=" + digest), std::string::npos) << i;
  }
}

}  // namespace
