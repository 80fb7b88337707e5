// The QUIC library's allocator: pool-sized blocks on whole pages, small ones and zeroed ones from
// malloc, and a reallocation that keeps the bytes whichever way a block moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "net/webtransport/quic_memory.hpp"

namespace {

using vostrel_net::webtransport::detail::quic_memory;

bool on_page_start(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 4096 == 0; }

std::vector<unsigned char> pattern(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::iota(v.begin(), v.end(), static_cast<unsigned char>(7));
  return v;
}

TEST(QuicMemory, PoolBlocksTakeWholePagesAndTheRestStaysInMalloc) {
  const ngtcp2_mem* mem = quic_memory();
  void* pool = mem->malloc(8216, mem->user_data);
  void* small = mem->malloc(200, mem->user_data);
  auto* zeroed = static_cast<unsigned char*>(mem->calloc(2, 4200, mem->user_data));
  ASSERT_TRUE(pool && small && zeroed);
  EXPECT_TRUE(on_page_start(pool));
  std::memset(pool, 1, 8216);
  std::memset(small, 2, 200);
  for (std::size_t i = 0; i < 8400; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  mem->free(pool, mem->user_data);
  mem->free(small, mem->user_data);
  mem->free(zeroed, mem->user_data);
  mem->free(nullptr, mem->user_data);
}

// Sizes a block is reallocated through: from a pool-sized one to a larger, a smaller pool-sized,
// a small one, and from small to pool-sized.
TEST(QuicMemory, ReallocationKeepsTheBytes) {
  const ngtcp2_mem* mem = quic_memory();
  const std::size_t steps[] = {5000, 20000, 9000, 100, 6000};
  const auto bytes = pattern(20000);
  void* p = mem->malloc(steps[0], mem->user_data);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, bytes.data(), steps[0]);
  std::size_t kept = steps[0];
  for (std::size_t i = 1; i < std::size(steps); ++i) {
    p = mem->realloc(p, steps[i], mem->user_data);
    ASSERT_NE(p, nullptr) << steps[i];
    kept = std::min(kept, steps[i]);
    EXPECT_EQ(std::memcmp(p, bytes.data(), kept), 0) << steps[i];
    std::memcpy(p, bytes.data(), steps[i]);
    kept = steps[i];
  }
  mem->free(p, mem->user_data);
  EXPECT_EQ(mem->realloc(mem->malloc(8192, mem->user_data), 0, mem->user_data), nullptr);
}

}  // namespace
