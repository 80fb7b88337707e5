#include "config/loader.hpp"

#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vostrel_config::load_config;
using vostrel_config::VostrelConfig;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kBase = R"(
[database]
url = "postgres://file"
[rabbitmq]
url = "amqp://file"
[auth]
server_domain = "example.test"
active_signing_key_id = "primary"
jwt_signing_keys = { Primary = "file-pem", primary = "pem" }
[object_storage]
region = "r"
bucket = "b"
access_key_id = "id"
secret_access_key = "hunter2"
)";

const Env kRequiredEnv = {
    {"VOSTREL_DATABASE__URL", "postgres://env"},
    {"VOSTREL_RABBITMQ__URL", "amqp://env"},
    {"VOSTREL_AUTH__SERVER_DOMAIN", "env.test"},
    {"VOSTREL_AUTH__ACTIVE_SIGNING_KEY_ID", "primary"},
    {"VOSTREL_AUTH__JWT_SIGNING_KEYS__PRIMARY", "pem"},
    {"VOSTREL_OBJECT_STORAGE__REGION", "r"},
    {"VOSTREL_OBJECT_STORAGE__BUCKET", "b"},
    {"VOSTREL_OBJECT_STORAGE__ACCESS_KEY_ID", "id"},
    {"VOSTREL_OBJECT_STORAGE__SECRET_ACCESS_KEY", "secret"},
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vostrel-config-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& name, std::string_view content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string path;  // relative to the temporary folder
  Env env;
  std::string error;  // expected error message; empty when the load succeeds
  std::function<void(const VostrelConfig&)> check = nullptr;
};

TEST(LoadConfig, EdgeCases) {
  const std::string base = kBase;
  const Case cases[] = {
      {"path without extension finds the toml file",
       {{"vostrel.toml", base}},
       "vostrel",
       {},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.database.url, "postgres://file"); }},
      {"missing file is looked up with an extension appended",
       {{"vostrel.toml.yaml", "database: {url: y}\n"}},
       "vostrel.toml",
       kRequiredEnv,
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.database.url, "postgres://env"); }},
      {"upper-case extension is not a format",
       {{"vostrel.TOML", base}},
       "vostrel.TOML",
       {},
       "configuration file {dir}/vostrel.TOML is not of a supported file format"},
      {"empty file with every required key from the environment",
       {{"vostrel.toml", ""}},
       "vostrel.toml",
       kRequiredEnv,
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.auth.server_domain, "env.test");
         EXPECT_TRUE(c.tls.auto_generate);
         EXPECT_FALSE(c.tls.cert_path_setting);
         EXPECT_FALSE(c.tls.subject_alt_names);
         EXPECT_TRUE(c.object_storage.force_path_style);
         EXPECT_FALSE(c.object_storage.url);
         EXPECT_FALSE(c.subscribe.instance_id);
         EXPECT_EQ(c.auth.bootstrap_password, "vostrel");
       }},
      {"missing file fails even with a full environment",
       {},
       "vostrel.toml",
       kRequiredEnv,
       "configuration file {dir}/vostrel.toml not found"},
      {"names are case-insensitive and the environment wins key by key",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"Vostrel_Database__Url", "postgres://mixed"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.database.url, "postgres://mixed");
         EXPECT_EQ(c.rabbitmq.url, "amqp://file");
       }},
      {"one underscore is an unknown key",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_DATABASE_URL", "ignored"}, {"OTHER_DATABASE__URL", "ignored"}},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.database.url, "postgres://file"); }},
      {"boolean words",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__AUTO_GENERATE", "Off"}, {"VOSTREL_OBJECT_STORAGE__FORCE_PATH_STYLE", "YES"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_FALSE(c.tls.auto_generate);
         EXPECT_TRUE(c.object_storage.force_path_style);
       }},
      {"a boolean that is no boolean names the key, not the value",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__AUTO_GENERATE", "maybe"}},
       "invalid type for `tls.auto_generate`: expected a boolean"},
      {"a plain variable cannot give a list",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__SUBJECT_ALT_NAMES", "localhost"}},
       "invalid type for `tls.subject_alt_names`: expected a sequence"},
      {"subscripts build a list",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__SUBJECT_ALT_NAMES[1]", "::1"}, {"VOSTREL_TLS__SUBJECT_ALT_NAMES[0]", "localhost"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.tls.subject_alt_names, (std::vector<std::string>{"localhost", "::1"}));
       }},
      {"a gap in the subscripts is a null element",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__SUBJECT_ALT_NAMES[1]", "::1"}},
       "invalid type for `tls.subject_alt_names[0]`: expected a string"},
      {"empty values are stored",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_TLS__CERT_PATH", ""}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.tls.cert_path_setting, "");
         EXPECT_FALSE(c.tls.configured_cert_path());
       }},
      {"signing keys from the environment are lower case and join the file's",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_AUTH__JWT_SIGNING_KEYS__PRIMARY", "env-pem"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.auth.jwt_signing_keys,
                   (std::map<std::string, std::string>{{"Primary", "file-pem"}, {"primary", "env-pem"}}));
       }},
      {"numbers and booleans read as text",
       {{"vostrel.toml", base + "[subscribe]\ninstance_id = 7\n"
                                "[voice]\ninstance_id = true\n"
                                "[video]\ninstance_id = \"\"\n"}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.subscribe.instance_id, "7");
         EXPECT_EQ(c.voice.instance_id, "true");
         EXPECT_EQ(c.video.instance_id, "");
       }},
      {"connection clocks of the media services, from the file and the environment",
       {{"vostrel.toml", base + "[voice]\nping_interval_ms = 250\nliveness_timeout_ms = 1500\n"}},
       "vostrel.toml",
       {{"VOSTREL_VIDEO__HANGUP_DELAY_MS", "40"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.voice.clocks.ping_interval, std::chrono::milliseconds(250));
         EXPECT_EQ(c.voice.clocks.liveness_timeout, std::chrono::milliseconds(1500));
         EXPECT_FALSE(c.voice.clocks.pong_window);
         EXPECT_EQ(c.video.clocks.hangup_delay, std::chrono::milliseconds(40));
         EXPECT_FALSE(c.video.clocks.ping_interval);
       }},
      {"a connection clock must be a positive number of milliseconds",
       {{"vostrel.toml", base + "[video]\npong_window_ms = 0\n"}},
       "vostrel.toml",
       {},
       "invalid type for `video.pong_window_ms`: expected a number of milliseconds from 1 to 86400000"},
      {"unknown sections and keys are ignored; section names are case-sensitive",
       {{"vostrel.toml", base + "[Tls]\nauto_generate = false\n[extra]\nx = 1\n"}},
       "vostrel.toml",
       {{"VOSTREL_NOPE__X", "1"}, {"VOSTREL_TLS__NOPE", "1"}},
       "",
       [](const VostrelConfig& c) { EXPECT_TRUE(c.tls.auto_generate); }},
      {"missing required sections are reported in declaration order",
       {{"vostrel.toml", "[auth]\nserver_domain = \"x\"\n"}},
       "vostrel.toml",
       {},
       "missing configuration field `database`"},
      {"missing required keys are reported in declaration order",
       {{"vostrel.toml",
         "[database]\nurl = \"x\"\n[rabbitmq]\nurl = \"y\"\n[auth]\nserver_domain = \"d\"\n"
         "[object_storage]\n"}},
       "vostrel.toml",
       {},
       "missing configuration field `auth.active_signing_key_id`"},
      {"a section's missing key comes before a later missing section",
       {{"vostrel.toml", "[database]\n"}},
       "vostrel.toml",
       {},
       "missing configuration field `database.url`"},
      {"a required key missing from its section",
       {{"vostrel.toml", "[database]\n[rabbitmq]\n[auth]\n[object_storage]\n"}},
       "vostrel.toml",
       {},
       "missing configuration field `database.url`"},
      {"a secret of the wrong kind is not printed",
       {{"vostrel.toml",
         std::string(kBase).replace(std::string(kBase).find("\"hunter2\""), 9, "[\"hunter2\"]")}},
       "vostrel.toml",
       {},
       "invalid type for `object_storage.secret_access_key`: expected a string"},
      {"the bootstrap password is a setting",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_AUTH__BOOTSTRAP_PASSWORD", "s3cret-pw"}},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.auth.bootstrap_password, "s3cret-pw"); }},
      {"a byte-order mark is dropped",
       {{"vostrel.toml", "\xEF\xBB\xBF" + base}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.object_storage.secret_access_key, "hunter2"); }},
      {"invalid UTF-8 in the file becomes the replacement character",
       {{"vostrel.toml", base + "[webtransport]\npublic_authority = \"a\xFF\"\n"}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.webtransport.public_authority(), "a\xEF\xBF\xBD"); }},
      {"the limits of unauthenticated real-time sessions default, and are settings",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.webtransport.authentication_timeout(), std::chrono::seconds(5));
         EXPECT_EQ(c.webtransport.max_unauthenticated_bytes(), 8192u);
         EXPECT_EQ(c.webtransport.max_sessions_per_source(), 256u);
       }},
      {"the limits set in the file and the environment",
       {{"vostrel.toml", base + "[webtransport]\nauthentication_timeout_ms = 1500\nmax_sessions_per_source = 0\n"}},
       "vostrel.toml",
       {{"VOSTREL_WEBTRANSPORT__MAX_UNAUTHENTICATED_BYTES", "4096"}},
       "",
       [](const VostrelConfig& c) {
         EXPECT_EQ(c.webtransport.authentication_timeout(), std::chrono::milliseconds(1500));
         EXPECT_EQ(c.webtransport.max_unauthenticated_bytes(), 4096u);
         EXPECT_EQ(c.webtransport.max_sessions_per_source(), 0u);
       }},
      {"a negative byte budget is refused",
       {{"vostrel.toml", base + "[webtransport]\nmax_unauthenticated_bytes = -1\n"}},
       "vostrel.toml",
       {},
       "invalid type for `webtransport.max_unauthenticated_bytes`: expected a whole number from 0 to 4294967296"},
      {"the standalone API port is a setting",
       {{"vostrel.toml", base + "[standalone]\napi_port = 45123\n"}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.standalone.api_port, 45123); }},
      {"the standalone API port is 0 when absent",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.standalone.api_port, 0); }},
      {"the standalone API port from the environment",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_STANDALONE__API_PORT", "45124"}},
       "",
       [](const VostrelConfig& c) { EXPECT_EQ(c.standalone.api_port, 45124); }},
      {"a standalone API port out of range fails",
       {{"vostrel.toml", base + "[standalone]\napi_port = 65536\n"}},
       "vostrel.toml",
       {},
       "invalid type for `standalone.api_port`: expected a port number from 0 to 65535"},
      {"a non-UTF-8 value of a prefixed variable fails",
       {{"vostrel.toml", base}},
       "vostrel.toml",
       {{"VOSTREL_DATABASE__URL", "\xFF"}},
       "environment variable VOSTREL_DATABASE__URL does not hold valid UTF-8"},
      {"a parse error names the file",
       {{"vostrel.toml", "[database\n"}},
       "vostrel.toml",
       {},
       "*vostrel.toml"},
      {"two YAML documents fail",
       {{"c.yaml", "a: 1\n---\nb: 2\n"}},
       "c.yaml",
       {},
       "more than one YAML document*"},
      {"an empty YAML file is an empty table", {{"c.yml", ""}}, "c.yml", kRequiredEnv, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    auto r = load_config((dir.path / c.path).string(), c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      if (c.check) c.check(*r);
      continue;
    }
    ASSERT_FALSE(r);
    std::string expected = c.error;
    if (auto pos = expected.find("{dir}"); pos != std::string::npos)
      expected.replace(pos, 5, dir.path.string());
    const std::string& got = r.error().message();
    if (expected.front() == '*') {
      EXPECT_TRUE(got.ends_with(expected.substr(1))) << got;
    } else if (expected.back() == '*') {
      EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    EXPECT_EQ(got.find("maybe"), std::string::npos);
  }
}

TEST(ApplyEnv, SubscriptsAndNesting) {
  vostrel_config::Table tree;
  ASSERT_TRUE(vostrel_config::apply_env(tree, {{"VOSTREL_A__B[2]", "x"},
                                               {"VOSTREL_A__B[-1]", "y"},
                                               {"VOSTREL_A__C__D", "z"},
                                               {"VOSTREL_BAD NAME", "ignored"},
                                               {"VOSTREL_A__E[x]", "ignored"}}));
  using vostrel_config::List;
  using vostrel_config::Table;
  using vostrel_config::Value;
  Table expected{{"a", Value{Table{{"b", Value{List{Value{}, Value{}, Value{std::string("y")}}}},
                                   {"c", Value{Table{{"d", Value{std::string("z")}}}}}}}}};
  EXPECT_EQ(tree, expected);
}

}  // namespace
