// Feeds arbitrary bytes to the HTTP/3 frame, SETTINGS and capsule parsers.
#include <cstddef>
#include <cstdint>

#include "net/webtransport/wire.hpp"

namespace wire = vostrel_net::webtransport::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::Bytes in(data, size);
  // A stream of frames, as a control or request stream would carry them.
  for (wire::Bytes rest = in; !rest.empty();) {
    auto f = wire::parse_frame(rest, 1 << 16);
    if (!f) break;
    if (f->type == wire::frame_settings) (void)wire::parse_settings(f->payload);
    if (f->type == wire::frame_data) {
      for (wire::Bytes caps = f->payload; !caps.empty();) {
        auto c = wire::parse_capsule(caps, 1 << 16);
        if (!c) break;
        if (c->type == wire::capsule_close_session) (void)wire::parse_close_session(c->payload);
        caps = caps.subspan(c->size);
      }
    }
    rest = rest.subspan(f->size);
  }
  (void)wire::parse_settings(in);
  (void)wire::parse_close_session(in);
  if (auto v = wire::read_varint(in)) (void)wire::h3_to_webtransport_code(v->value);
  return 0;
}
