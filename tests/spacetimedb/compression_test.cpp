/*
 * Packs bodies with zlib and Brotli into tagged frames and gives them to unpack_frame, first with
 * a limit equal to the body's length and then with one byte less. Both helpers put the tag in byte
 * 0 and the packed body after it, so one loop checks both formats.
 */
#include "spacetimedb/compression.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as the service sends it: the compression tag, then the packed body.
Bytes gzip_frame(const Bytes& body) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // Asked after deflateInit2, the bound covers these settings, so one Z_FINISH call can pack the
  // whole body.
  Bytes out(deflateBound(&z, body.size()) + 1);
  out[0] = 2;
  z.next_in = const_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = out.data() + 1;
  z.avail_out = static_cast<uInt>(out.size() - 1);
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

Bytes brotli_frame(const Bytes& body) {
  std::size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 16;
  Bytes out(size + 1);
  out[0] = 1;
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                        body.data(), &size, out.data() + 1);
  // The encoder has set size to the length it wrote.
  out.resize(size + 1);
  return out;
}

TEST(UnpackFrame, ABodyOfExactlyTheLimitFitsAndOneByteMoreIsRefused) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{64 * 1024}, std::size_t{200'000}}) {
    const Bytes body(length, 0x5a);
    for (const auto& [name, frame] : {std::pair{"gzip", gzip_frame(body)}, std::pair{"brotli", brotli_frame(body)}}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(length) + " bytes");
      Bytes storage;
      auto fits = spacetimedb::unpack_frame(frame, length, storage);
      ASSERT_TRUE(fits) << fits.error();
      EXPECT_EQ(Bytes(fits->begin(), fits->end()), body);
      // With length 0, length - 1 would wrap to the largest size_t.
      if (length == 0) continue;
      auto over = spacetimedb::unpack_frame(frame, length - 1, storage);
      ASSERT_FALSE(over);
      EXPECT_NE(over.error().find("larger than the limit"), std::string::npos) << over.error();
    }
  }
}

}  // namespace
