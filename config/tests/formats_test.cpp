#include <cmath>

#include <gtest/gtest.h>

#include "config/loader.hpp"

namespace {

using vostrel_config::Format;
using vostrel_config::parse_document;
using vostrel_config::Table;
using vostrel_config::Value;
using vostrel_config::VostrelConfig;

VostrelConfig expected_sample() {
  VostrelConfig c;
  c.tls.auto_generate = false;
  c.tls.cert_path_setting = "certs/cert.pem";
  c.tls.key_path_setting = "certs/key.pem";
  c.tls.subject_alt_names = std::vector<std::string>{"example.test", "::1"};
  c.subscribe.instance_id = "7";
  c.database.url = "postgres://vostrel@127.0.0.1:55432/vostrel";
  c.rabbitmq.url = "amqp://guest:guest@127.0.0.1:55672/%2f";
  c.auth.server_domain = "example.test";
  c.auth.active_signing_key_id = "primary";
  c.auth.jwt_signing_keys = {{"primary", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----"}};
  c.object_storage.region = "us-east-1";
  c.object_storage.bucket = "vostrel";
  c.object_storage.access_key_id = "S3RVER";
  c.object_storage.secret_access_key = "S3RVER";
  c.object_storage.force_path_style = false;
  return c;
}

// Every sample file describes the same configuration in its own format.
TEST(Formats, SampleFilesLoadAlike) {
  const std::vector<std::pair<std::string, std::string>> ini_env = {
      {"VOSTREL_AUTH__JWT_SIGNING_KEYS__PRIMARY",
       "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----"},
      {"VOSTREL_TLS__SUBJECT_ALT_NAMES[0]", "example.test"},
      {"VOSTREL_TLS__SUBJECT_ALT_NAMES[1]", "::1"},
  };
  for (const char* file : {"full.toml", "full.json", "full.yaml", "full.ini", "full.ron", "full.json5"}) {
    SCOPED_TRACE(file);
    std::string path = std::string(VOSTREL_CONFIG_SAMPLES) + "/" + file;
    auto r = vostrel_config::load_config(path, std::string_view(file) == "full.ini"
                                                   ? ini_env
                                                   : std::vector<std::pair<std::string, std::string>>{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected_sample());
  }
}

TEST(Formats, ExampleConfigurationLoads) {
  auto r = vostrel_config::load_config(std::string(VOSTREL_CONFIG_SAMPLES) + "/../../vostrel.example.toml",
                                       std::vector<std::pair<std::string, std::string>>{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->object_storage.url, "http://127.0.0.1:55869");
  EXPECT_EQ(r->auth.validate_signing_keys(), std::nullopt);
}

Value S(const char* s) { return Value{std::string(s)}; }
Value I(std::int64_t i) { return Value{i}; }

TEST(Formats, ScalarsOfEachGrammar) {
  struct Case {
    Format format;
    const char* text;
    Table expected;
  };
  const Case cases[] = {
      {Format::Json5,
       "{a: +0x1F, b: .5, c: 5., 'd': 'it\\'s', e: \"\\u00e9\\x41\", f: [1,], g: null}",
       {{"a", I(31)},
        {"b", Value{0.5}},
        {"c", Value{5.0}},
        {"d", S("it's")},
        {"e", S("\xC3\xA9"
                "A")},
        {"f", Value{vostrel_config::List{I(1)}}},
        {"g", Value{}}}},
      {Format::Json5,
       "{a: 'x\\\r\ny', b: \"\\uD83D\\uDE00\", c: 1e3, $d_1: -7}",
       {{"a", S("xy")}, {"b", S("\xF0\x9F\x98\x80")}, {"c", Value{1000.0}}, {"$d_1", I(-7)}}},
      {Format::Ron,
       "(a: 1_000, b: 0b101, c: 'x', d: Variant, e: (1, \"two\"), f: Some(None), g: -1.5e1)",
       {{"a", I(1000)},
        {"b", I(5)},
        {"c", S("x")},
        {"d", S("Variant")},
        {"e", Value{vostrel_config::List{I(1), S("two")}}},
        {"f", Value{}},
        {"g", Value{-15.0}}}},
      {Format::Ron,
       "{ \"k\": r##\"raw \"# text\"##, 2: true, }",
       {{"k", S("raw \"# text")}, {"2", Value{true}}}},
      {Format::Yaml,
       "a: 010\nb: '010'\nc: 0x10\nd: 1.5\ne: yes\nf: Null\ng: -3\n",
       {{"a", I(10)},
        {"b", S("010")},
        {"c", I(16)},
        {"d", Value{1.5}},
        {"e", S("yes")},
        {"f", Value{}},
        {"g", I(-3)}}},
      {Format::Ini,
       "top = 1\n[s]\nk = v ; comment\nmulti = a\n  b\n",
       {{"top", S("1")}, {"s", Value{Table{{"k", S("v")}, {"multi", S("a\nb")}}}}}},
      {Format::Toml,
       "a = 1979-05-27\nb = 0x10\n[t]\nc = [1, 'x']\n",
       {{"a", S("1979-05-27")},
        {"b", I(16)},
        {"t", Value{Table{{"c", Value{vostrel_config::List{I(1), S("x")}}}}}}}},
      {Format::Json,
       "{\"a\": 18446744073709551615, \"b\": [true, null]}",
       {{"a", Value{18446744073709551615.0}}, {"b", Value{vostrel_config::List{Value{true}, Value{}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_document(c.format, c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Formats, MalformedDocumentsFail) {
  struct Case {
    Format format;
    const char* text;
  };
  const Case cases[] = {
      {Format::Json5, "{a: 01}"},       {Format::Json5, "{a: 'x'"},
      {Format::Json5, "[1, 2]"},        {Format::Json5, "{a: '\\1'}"},
      {Format::Json5, "{a: 1} x"},      {Format::Json5, "{/* open"},
      {Format::Ron, "(a: 1, a: 2)"},    {Format::Ron, "(a: \"x)"},
      {Format::Ron, "(a: /* /* */ 1)"}, {Format::Ron, "[1, 2]"},
      {Format::Ron, "(a: Some(1, 2))"}, {Format::Ron, "(a: '\\q')"},
      {Format::Json, "{\"a\": }"},      {Format::Json, "[1]"},
      {Format::Toml, "a = "},           {Format::Yaml, "- 1\n- 2\n"},
      {Format::Yaml, "a: [1\n"},        {Format::Ini, "[s\nk = v\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_document(c.format, c.text)) << c.text;
  }
}

TEST(Formats, DeepNestingIsRefused) {
  std::string deep = "{a: " + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(parse_document(Format::Json5, deep));
  std::string ron = "(a: " + std::string(1000, '[') + std::string(1000, ']') + ")";
  EXPECT_FALSE(parse_document(Format::Ron, ron));
}

}  // namespace
