#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte value at every place of texts from empty to past two blocks of sixteen (the block
// loop, the overlapping last block and the short texts' loop), both ways: as a byte-by-byte check.
TEST(NoControlBytes, RefusesExactlyControlBytesButTabAndHighBytesWhenAsked) {
  for (bool ascii_only : {false, true}) {
    for (std::size_t size = 0; size <= 40; ++size) {
      std::string text(size, 'a');
      EXPECT_TRUE(vostrel_common::no_control_bytes(text, ascii_only)) << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (int c = 0; c < 256; ++c) {
          text[at] = static_cast<char>(c);
          const bool allowed = !((c < 0x20 && c != '\t') || c == 0x7F || (ascii_only && c >= 0x80));
          ASSERT_EQ(vostrel_common::no_control_bytes(text, ascii_only), allowed)
              << "byte " << c << " at " << at << " of " << size << (ascii_only ? ", ASCII only" : "");
        }
        text[at] = 'a';
      }
    }
  }
}

}  // namespace
