/*
 * Checks the bytes Param yields for PostgreSQL's binary format: big-endian integers, a version
 * byte before jsonb text, and no value for null.
 */
#include "db/pg.hpp"

#include <gtest/gtest.h>

namespace vostrel_db {
namespace {

TEST(Param, EncodesBinaryForms) {
  // The explicit length keeps the zero byte, at which a plain literal would end.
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
