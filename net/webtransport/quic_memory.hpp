#pragma once
// The QUIC library's allocator. Its object pools and sorted lists each take a block of several pages
// at once (frames, sent packets, streams, eight list nodes) of which an idle connection writes the
// first page or so: those come from a page arena, where unwritten pages stay out of memory and a
// closed connection's pages go back to the system. Smaller requests, the per-packet ones among them,
// stay with malloc.

#include <ngtcp2/ngtcp2.h>

namespace vostrel_net::webtransport::detail {

const ngtcp2_mem* quic_memory();

}  // namespace vostrel_net::webtransport::detail
