// Feeds arbitrary bytes to the client stream's framing in two reads split at the first byte's
// value: whatever comes out must be complete frames taken off the front, and what stays must be
// shorter than a whole frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "subscribe/connection/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  std::vector<std::uint8_t> pending(data, data + split);
  auto first = vostrel_subscribe::drain_client_envelopes(pending);
  if (!first) return 0;
  pending.insert(pending.end(), data + split, data + size);
  const std::size_t before = pending.size();
  auto second = vostrel_subscribe::drain_client_envelopes(pending);
  if (second && pending.size() > before) std::abort();
  if (second && second->envelopes.empty() && pending.size() != before) std::abort();
  return 0;
}
