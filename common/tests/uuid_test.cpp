/*
 * Checks UUID parsing, formatting and generation. Known texts are parsed and written back in each
 * form, malformed ones must give their exact error, and fresh version 4 and 7 values are checked
 * for their fixed bits. Version 7 values must also carry the current time and keep strictly rising
 * within each of several threads while staying distinct across them.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vostrel_common::parse_uuid;
using vostrel_common::Uuid;
using vostrel_common::UuidParseError;

TEST(Uuid, TextForms) {
  const Uuid id = parse_uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b").value();
  // Bytes stand in text order: the first hex pair is byte 0, the last is byte 15.
  EXPECT_EQ(id.bytes[0], 0x01);
  EXPECT_EQ(id.bytes[15], 0x2b);
  EXPECT_EQ(id.version(), 7u);
  EXPECT_EQ(id.to_hyphenated(), "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(id.to_simple(), "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b");
  EXPECT_EQ(id.to_braced(), "{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b}");
  EXPECT_EQ(id.to_urn(), "urn:uuid:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  for (const std::string& text :
       {id.to_simple(), id.to_braced(), id.to_urn(), std::string("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B")}) {
    EXPECT_EQ(parse_uuid(text).value(), id) << text;
  }
}

TEST(Uuid, ParseRefusals) {
  struct Case {
    std::string text;
    UuidParseError error;
  };
  // The length is judged with the form: a space in front makes 37 characters, and a urn prefix in
  // capitals or before the unhyphenated form is also InvalidLength. Parentheses give the braced
  // form's 38 characters, so they fail as InvalidGroups instead.
  const Case cases[] = {
      {"", UuidParseError::InvalidLength},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2", UuidParseError::InvalidLength},
      {" 0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", UuidParseError::InvalidLength},
      {"0190a1b2c-3d4-7e5f-8a6b-7c8d9e0f1a2b", UuidParseError::InvalidGroups},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g", UuidParseError::InvalidCharacter},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2-", UuidParseError::InvalidCharacter},
      {"(0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b)", UuidParseError::InvalidGroups},
      {"urn:uuid:0190a1b2c3d47e5f8a6b7c8d9e0f1a2b", UuidParseError::InvalidLength},
      {"URN:UUID:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", UuidParseError::InvalidLength},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_uuid(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Uuid, V4Layout) {
  const Uuid a = vostrel_common::uuid_v4();
  const Uuid b = vostrel_common::uuid_v4();
  EXPECT_EQ(a.version(), 4u);
  // The top two bits of byte 8 are the variant and must be 10, so the byte lies between 0x80 and
  // 0xBF.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(a, b);
}

TEST(Uuid, V7LayoutAndTime) {
  // Clock readings on both sides of the call bracket the time the id may carry.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Uuid id = vostrel_common::uuid_v7();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(id.version(), 7u);
  EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
  std::int64_t ms = 0;
  // The first six bytes hold the milliseconds, highest byte first: 0x01 then 0x90 makes 0x190.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  // The counter may borrow milliseconds ahead of the clock, never fall behind it.
  EXPECT_GE(ms, before);
  // With readings of 1000 and 1002, stamps from 1000 to 1003 pass.
  EXPECT_LE(ms, after + 1);
}

TEST(Uuid, V7MonotonicAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed; the lists are read after the joins.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(vostrel_common::uuid_v7());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Uuid> all;
  for (const auto& list : made) {
    // Strictly less, so a repeated id fails as well as one out of order.
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  // The set merges equal ids, so a duplicate between threads would leave fewer than 4 * 5000 =
  // 20000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
