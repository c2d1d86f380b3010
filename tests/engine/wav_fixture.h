/*
 * Assembles WAV bytes from the inside out: the helpers for little-endian numbers fill chunk
 * bodies, chunks get an id and a size, and the RIFF wrapper joins them under a total size. A
 * caller can take the ready-made file or combine chunks itself, in whatever order or number it
 * wants.
 */
#pragma once
// Builds WAV files chunk by chunk, so a test can get every field and size wrong on purpose.

#include <cstdint>
#include <string>
#include <vector>

namespace wav_fixture {

inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
// Low half first: 22050 is 0x5622 and becomes 22 56 00 00.
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

struct Format {
  std::uint16_t encoding = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 22050;
  std::uint16_t bits = 16;
  // 0: computed from the fields above
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
};

// The size field counts the body alone, without the pad byte that brings an odd body to an even
// length. A three-byte body is stored with size 3 but takes four bytes.
inline std::vector<std::uint8_t> chunk(const std::string& id, std::vector<std::uint8_t> body,
                                       bool pad = true) {
  std::vector<std::uint8_t> out(id.begin(), id.end());
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (pad && body.size() % 2) out.push_back(0);
  return out;
}

inline std::vector<std::uint8_t> fmt_chunk(Format f) {
  std::uint16_t align = f.block_align ? f.block_align : static_cast<std::uint16_t>(f.channels * f.bits / 8);
  std::vector<std::uint8_t> body;
  put16(body, f.encoding);
  put16(body, f.channels);
  put32(body, f.sample_rate);
  // The byte rate follows the alignment in use, even an overridden one: a block_align of 4 at
  // 22050 gives 88200, leaving the two fields consistent with each other.
  put32(body, f.byte_rate ? f.byte_rate : f.sample_rate * align);
  put16(body, align);
  put16(body, f.bits);
  return chunk("fmt ", body);
}

inline std::vector<std::uint8_t> data_chunk(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> body;
  for (std::int16_t s : samples) put16(body, static_cast<std::uint16_t>(s));
  return chunk("data", body);
}

inline std::vector<std::uint8_t> riff(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> content{'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) content.insert(content.end(), c.begin(), c.end());
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
  // The size covers "WAVE" and the chunks but not the eight bytes before it. One mono sample gives
  // 4 + 24 + 10 = 38 in a file of 46 bytes.
  put32(out, static_cast<std::uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline std::vector<std::uint8_t> wav(const std::vector<std::int16_t>& samples, Format f = {}) {
  return riff({fmt_chunk(f), data_chunk(samples)});
}

}  // namespace wav_fixture
