/*
 * Strips the tag byte from a frame and, when the tag names a packing, unpacks the rest into the
 * caller's storage. Both unpackers run the same loop: grow the output by a chunk, let the library
 * fill it, trim what it left unused, and stop at the end of the stream or once the output passes
 * the limit. The returned span points into the frame or the storage, so whichever it views must
 * stay alive and unchanged while it is used.
 */
#include "spacetimedb/compression.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace spacetimedb {
namespace {

constexpr std::size_t chunk = 64 * 1024;

// Output grows to one byte past the limit at most: a body of exactly `limit` bytes fits, one more is refused.

std::expected<void, std::string> gunzip(std::span<const std::uint8_t> in, std::size_t limit,
                                        std::vector<std::uint8_t>& out) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib
  // stream is an error. Once this succeeds, a return has to go through inflateEnd, which frees the
  // state.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("gzip: cannot start");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() <= limit) {
    const std::size_t at = out.size();
    // With a limit of 100000 the output grows to 65536 and then to 100001, not 131072. The spare
    // byte tells a body that ends at the limit from one that goes past it.
    out.resize(std::min(limit + 1, at + chunk));
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;  // truncated stream
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::unexpected("gzip: corrupt data");
    }
  }
  inflateEnd(&z);
  if (out.size() > limit) return std::unexpected("gzip: message larger than the limit");
  return {};
}

std::expected<void, std::string> unbrotli(std::span<const std::uint8_t> in, std::size_t limit,
                                          std::vector<std::uint8_t>& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected("brotli: cannot start");
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= limit) {
    const std::size_t at = out.size();
    out.resize(std::min(limit + 1, at + chunk));
    std::uint8_t* next_out = out.data() + at;
    std::size_t avail_out = out.size() - at;
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (out.size() > limit || rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    return std::unexpected("brotli: message larger than the limit");
  }
  if (rc == BROTLI_DECODER_RESULT_SUCCESS) return {};
  // The whole body was handed over at once, so a decoder still asking for input means a truncated
  // stream, which ends up here too.
  return std::unexpected("brotli: corrupt data");
}

}  // namespace

std::expected<std::span<const std::uint8_t>, std::string> unpack_frame(std::span<const std::uint8_t> frame,
                                                                        std::size_t limit,
                                                                        std::vector<std::uint8_t>& storage) {
  if (frame.empty()) return std::unexpected("empty frame: no compression tag");
  const auto body = frame.subspan(1);
  storage.clear();
  switch (frame[0]) {
    case 0:
      return body;
    case 1:
      if (auto ok = unbrotli(body, limit, storage); !ok) return std::unexpected(ok.error());
      return std::span<const std::uint8_t>(storage);
    case 2:
      if (auto ok = gunzip(body, limit, storage); !ok) return std::unexpected(ok.error());
      return std::span<const std::uint8_t>(storage);
    default:
      return std::unexpected("unknown compression tag " + std::to_string(frame[0]));
  }
}

}  // namespace spacetimedb
