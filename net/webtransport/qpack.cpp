/*
 * Turns header lists into QPACK field sections and back, one self-contained block per call. Both
 * directions create their nghttp3 object, run it over the whole block and free it before
 * returning, so calls share no state and need no order between them. Decoding yields either the
 * full list or an nghttp3 error code, never a partial list. Lookup is a plain scan over a decoded
 * list.
 */
#include "net/webtransport/qpack.hpp"

#include <nghttp3/nghttp3.h>

#include <memory>

namespace vostrel_net::webtransport {

namespace {

// With no dynamic table an encoder or decoder carries nothing from one block to the next: one is
// made per block, and a connection holds none between them (~3 KiB).
struct EncoderDel {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};
struct DecoderDel {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};

}  // namespace

std::string Qpack::encode(std::int64_t stream_id, const HeaderList& headers) {
  nghttp3_qpack_encoder* raw = nullptr;
  if (nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()) != 0) return {};
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDel> encoder(raw);
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    // The entries borrow the strings' bytes, so `headers` must stay unchanged until the encode
    // call returns. The casts only satisfy nghttp3's non-const pointer type.
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  std::string out;
  if (nghttp3_qpack_encoder_encode(encoder.get(), &pbuf, &rbuf, &ebuf, stream_id, nva.data(), nva.size()) ==
      0) {
    // The section prefix must precede the field lines. What lands in `ebuf` is not part of the
    // block and is left out.
    out.append(reinterpret_cast<const char*>(pbuf.pos), nghttp3_buf_len(&pbuf));
    out.append(reinterpret_cast<const char*>(rbuf.pos), nghttp3_buf_len(&rbuf));
  }
  // The encoder allocates into these buffers, so they are released on failure too.
  nghttp3_buf_free(&pbuf, nghttp3_mem_default());
  nghttp3_buf_free(&rbuf, nghttp3_mem_default());
  nghttp3_buf_free(&ebuf, nghttp3_mem_default());
  return out;
}

std::expected<HeaderList, int> Qpack::decode(std::int64_t stream_id, std::span<const std::uint8_t> block,
                                             std::size_t max_size) {
  nghttp3_qpack_decoder* raw = nullptr;
  if (int rv = nghttp3_qpack_decoder_new(&raw, 0, 0, nghttp3_mem_default()); rv != 0)
    return std::unexpected(rv);
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDel> decoder(raw);
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&sctx, stream_id, nghttp3_mem_default()); rv != 0) {
    return std::unexpected(rv);
  }
  HeaderList out;
  std::size_t total = 0;
  int error = 0;
  bool final = false;
  const uint8_t* p = block.data();
  std::size_t left = block.size();
  // Each call yields at most one field, so the loop runs on after the input is used up until the
  // decoder reports the end.
  while (!error) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder.get(), sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      error = static_cast<int>(n);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      // Each field counts 32 bytes beyond its text: ":status" with "200" is 7 + 3 + 32 = 42, which
      // passes a `max_size` of 42 but not 41.
      total += name.len + value.len + 32;
      if (total > max_size) {
        error = NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE;
      } else {
        out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                         std::string(reinterpret_cast<const char*>(value.base), value.len));
      }
      // An emitted field holds a reference to each buffer, dropped even when the field was
      // refused.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      continue;
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
      final = true;
      break;
    }
    // Blocked (a dynamic-table reference we never allow) or no progress: the block is bad.
    error = NGHTTP3_ERR_QPACK_DECOMPRESSION_FAILED;
  }
  // Freed by hand, so the loop must leave by `break`, not `return`.
  nghttp3_qpack_stream_context_del(sctx);
  if (error) return std::unexpected(error);
  if (!final || left != 0) return std::unexpected(NGHTTP3_ERR_QPACK_DECOMPRESSION_FAILED);
  return out;
}

// Matches bytes exactly, case included. The result points into `headers` and lasts only as long as
// that element.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace vostrel_net::webtransport
