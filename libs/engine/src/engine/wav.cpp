/*
 * Turns a 16-bit PCM WAV held in memory into interleaved samples. decode_wav walks the RIFF
 * chunks, skips unknown ones, accepts format and data in either order, and converts samples only
 * after the walk. Sizes read from the bytes are checked before use, and a failure returns a
 * message instead of a partial result.
 */
#include "engine/wav.h"

#include <cstring>
#include <optional>

namespace engine {
namespace {

// Assembled byte by byte as little-endian, so neither host byte order nor alignment matters: 0x34
// 0x12 gives 0x1234.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
bool tag(const std::uint8_t* p, const char* name) { return std::memcmp(p, name, 4) == 0; }

struct Format {
  std::uint16_t encoding, channels, block_align, bits;
  std::uint32_t sample_rate, byte_rate;
};

std::expected<Format, std::string> read_format(std::span<const std::uint8_t> body) {
  if (body.size() < 16) return std::unexpected("WAV format chunk is shorter than 16 bytes");
  const std::uint8_t* p = body.data();
  // The offsets follow the struct's member order, not the file's: the sample rate sits at 4 and
  // the byte rate at 8, before the block alignment.
  Format f{u16(p), u16(p + 2), u16(p + 12), u16(p + 14), u32(p + 4), u32(p + 8)};
  if (f.encoding != 1) return std::unexpected("WAV is not PCM (format " + std::to_string(f.encoding) + ")");
  if (f.bits != 16)
    return std::unexpected("WAV has " + std::to_string(f.bits) + " bits per sample, not 16");
  if (f.channels != 1 && f.channels != 2)
    return std::unexpected("WAV has " + std::to_string(f.channels) + " channels, not 1 or 2");
  if (f.sample_rate == 0 || f.sample_rate > 768000)
    return std::unexpected("WAV sample rate " + std::to_string(f.sample_rate) + " is out of range");
  // Stereo at 48000 Hz needs a block alignment of 4 and a byte rate of 192000. The rate limit
  // above keeps the product within 32 bits.
  if (f.block_align != f.channels * 2 || f.byte_rate != f.sample_rate * f.block_align)
    return std::unexpected("WAV block alignment or byte rate does not match its format");
  return f;
}

}  // namespace

std::expected<Pcm, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag(bytes.data(), "RIFF") || !tag(bytes.data() + 8, "WAVE"))
    return std::unexpected("not a RIFF/WAVE file");
  // The RIFF size leaves out the first 8 bytes. The 64-bit sum cannot wrap, and bytes after
  // riff_end are ignored.
  std::uint64_t riff_end = 8ull + u32(bytes.data() + 4);
  if (riff_end > bytes.size()) return std::unexpected("WAV file is truncated (RIFF size)");

  std::optional<Format> format;
  std::optional<std::span<const std::uint8_t>> data;
  std::uint64_t at = 12;
  while (at < riff_end) {
    if (riff_end - at < 8) return std::unexpected("WAV file is truncated (chunk header)");
    const std::uint8_t* header = bytes.data() + at;
    std::uint64_t size = u32(header + 4);
    std::uint64_t body = at + 8;
    // The header check above ensures body is at most riff_end, so the subtraction cannot wrap.
    if (size > riff_end - body) return std::unexpected("WAV file is truncated (chunk body)");
    auto content = bytes.subspan(body, size);
    if (tag(header, "fmt ")) {
      if (format) return std::unexpected("WAV has two format chunks");
      auto read = read_format(content);
      if (!read) return std::unexpected(read.error());
      format = *read;
    } else if (tag(header, "data")) {
      if (data) return std::unexpected("WAV has two data chunks");
      data = content;
    }
    // Chunks are padded to even sizes; the last one may omit its pad byte.
    at = body + size + (size & 1);
  }
  if (!format) return std::unexpected("WAV has no format chunk");
  if (!data) return std::unexpected("WAV has no data chunk");
  // read_format lets through only alignments of 2 or 4, so the divisor is never zero.
  if (data->size() % format->block_align != 0)
    return std::unexpected("WAV data is not a whole number of sample frames");

  Pcm pcm{static_cast<int>(format->sample_rate), format->channels, {}};
  pcm.samples.resize(data->size() / 2);
  for (std::size_t i = 0; i < pcm.samples.size(); ++i)
    pcm.samples[i] = static_cast<std::int16_t>(u16(data->data() + 2 * i));
  return pcm;
}

}  // namespace engine
