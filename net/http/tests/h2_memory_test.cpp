#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/http/h2_memory.hpp"

namespace {

using vostrel_net::http::detail::H2Memory;

TEST(H2Memory, AFreedSmallBlockServesTheNextOfItsSizeAndALargeOneGoesBack) {
  H2Memory memory;
  void* small = memory.allocate(100);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % alignof(std::max_align_t), 0u);
  memory.release(small);
  EXPECT_EQ(memory.allocate(128), small);  // the same 65–128 byte size
  void* other = memory.allocate(60);
  EXPECT_NE(other, small);
  // Blocks past the kept sizes, and past the few kept of one size, are freed (ASan would report
  // a leak at the end otherwise, and a double free if one were also kept).
  void* large = memory.allocate(4096);
  std::memset(large, 1, 4096);
  memory.release(large);
  std::vector<void*> many;
  for (int i = 0; i < 12; ++i) many.push_back(memory.allocate(200));
  for (void* p : many) memory.release(p);
  memory.release(other);
  memory.release(small);
  memory.release(nullptr);
}

TEST(H2Memory, ResizeKeepsTheBytesAndCallocZeroesOrRefusesAnOverflow) {
  H2Memory memory;
  nghttp2_mem table = memory.table();
  auto* bytes = static_cast<unsigned char*>(table.malloc(50, table.mem_user_data));
  for (int i = 0; i < 50; ++i) bytes[i] = static_cast<unsigned char>(i);
  // Within its 64 bytes it stays; past them it moves with its bytes, into a kept size and then
  // past the kept sizes.
  EXPECT_EQ(table.realloc(bytes, 64, table.mem_user_data), bytes);
  for (std::size_t size : {300u, 5000u, 9000u}) {
    bytes = static_cast<unsigned char*>(table.realloc(bytes, size, table.mem_user_data));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(bytes[i], i) << "after growing to " << size;
  }
  table.free(bytes, table.mem_user_data);

  auto* dirty = static_cast<unsigned char*>(table.malloc(256, table.mem_user_data));
  std::memset(dirty, 0xab, 256);
  table.free(dirty, table.mem_user_data);
  auto* zeroed = static_cast<unsigned char*>(table.calloc(16, 16, table.mem_user_data));
  EXPECT_EQ(zeroed, dirty);  // the kept block, cleared
  for (int i = 0; i < 256; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  table.free(zeroed, table.mem_user_data);
  EXPECT_EQ(table.calloc(SIZE_MAX / 2, 4, table.mem_user_data), nullptr);
  void* fresh = table.realloc(nullptr, 10, table.mem_user_data);
  ASSERT_NE(fresh, nullptr);
  table.free(fresh, table.mem_user_data);
}

}  // namespace
