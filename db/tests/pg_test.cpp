#include "db/pg.hpp"

#include <gtest/gtest.h>

namespace vostrel_db {
namespace {

TEST(RedactUrl, CutsPasswords) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://vostrel:s3cret@127.0.0.1:5432/db", "postgres://vostrel:***@127.0.0.1:5432/db"},
      {"postgres://vostrel@127.0.0.1/db", "postgres://vostrel@127.0.0.1/db"},
      {"host=db user=u password=s3cret dbname=x", "host=db user=u password=*** dbname=x"},
      {"postgres://u@h/db?password=s3cret&sslmode=disable", "postgres://u@h/db?password=***&sslmode=disable"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

TEST(Param, EncodesBinaryForms) {
  EXPECT_EQ(*Param::int2(1).bytes(), std::string("\x00\x01", 2));
  EXPECT_EQ(*Param::int8(-2).bytes(), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
  // 2000-01-01T00:00:00.000001Z is one microsecond after PostgreSQL's epoch.
  Timestamp t{std::chrono::microseconds(946684800LL * 1000000LL + 1)};
  EXPECT_EQ(*Param::timestamptz(t).bytes(), std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(*Param::jsonb("[]").bytes(), "\x01[]");
  EXPECT_FALSE(Param::opt_text(std::nullopt).bytes().has_value());
}

}  // namespace
}  // namespace vostrel_db
