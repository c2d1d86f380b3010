#pragma once
// WAV decoding: RIFF/WAVE files holding 16-bit PCM, mono or stereo, at any sample rate.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace engine {

struct Pcm {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Every length is checked against the bytes at hand; anything else than the above is an error
// that says what is wrong.
std::expected<Pcm, std::string> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace engine
