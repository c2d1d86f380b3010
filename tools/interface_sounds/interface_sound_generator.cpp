// Writes the two built-in interface clicks: short tones that sweep in pitch (rising for the opening
// sound, falling for the closing one), start and end at silence and decay from about a quarter of full
// scale. Usage: interface_sound_generator OUT_DIR
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t sample_rate = 22050;
constexpr std::uint32_t sample_count = 2866;
constexpr double peak = 0.25 * 32767.0;
constexpr std::uint32_t attack_samples = 44;  // 2 ms, so the start is not a step

std::vector<std::int16_t> sweep(double from_hz, double to_hz) {
  std::vector<std::int16_t> samples(sample_count);
  double phase = 0.0;
  for (std::uint32_t n = 0; n < sample_count; ++n) {
    double progress = static_cast<double>(n) / (sample_count - 1);
    double frequency = from_hz + (to_hz - from_hz) * progress;
    double attack = std::min(1.0, static_cast<double>(n) / attack_samples);
    double decay = std::pow(1.0 - progress, 1.5);
    samples[n] = static_cast<std::int16_t>(std::lround(peak * attack * decay * std::sin(phase)));
    phase += 2.0 * std::numbers::pi * frequency / sample_rate;
  }
  return samples;
}

void put16(std::ofstream& out, std::uint16_t value) {
  char bytes[] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  out.write(bytes, 2);
}

void put32(std::ofstream& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  put32(out, 36 + data_size);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, sample_rate);
  put32(out, sample_rate * 2);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, data_size);
  for (std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: interface_sound_generator OUT_DIR\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!write_wav(dir / "interface-open.wav", sweep(600.0, 950.0)) ||
      !write_wav(dir / "interface-close.wav", sweep(550.0, 250.0))) {
    std::cerr << "interface_sound_generator: cannot write to " << dir << '\n';
    return 1;
  }
  return 0;
}
