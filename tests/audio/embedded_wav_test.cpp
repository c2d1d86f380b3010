/*
 * Takes the built-in clips apart byte by byte: header fields at fixed offsets, then 16-bit samples
 * from byte 44 on, from which peak and pitch are measured. A last test ties the sounds' numbers to
 * their paths.
 */
#include "audio/interface_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace audio {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened first, since a value of 0x80 or more shifted by 24 does not fit an
  // int. Bytes 88 16 00 00 (hex) give 0x1688, which is 5768.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> wav) {
  std::vector<std::int16_t> samples;
  // Comparing at + 1 skips an odd last byte. A clip of 5776 bytes gives (5776 - 44) / 2 = 2866
  // samples.
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) samples.push_back(static_cast<std::int16_t>(le16(wav, at)));
  return samples;
}

// Pitch from the zero crossings of a stretch of samples.
double pitch_hz(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  // A cycle crosses zero twice, hence the halving. In a third of a clip, 955 samples, 57 crossings
  // give about 658 Hz, and one crossing more or less moves the result by about 12 Hz.
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / ((to - from) / 22050.0);
}

TEST(EmbeddedWav, BothClicksHaveTheFixedLayout) {
  for (InterfaceSound sound : embedded_sounds) {
    std::span<const std::uint8_t> wav = embedded_wav(sound);
    // Stops the test on a wrong size, because the reads below do not check their offsets.
    ASSERT_EQ(wav.size(), 5776u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its first 8 bytes: 5776 - 8.
    EXPECT_EQ(le32(wav, 4), 5768u);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1);       // PCM
    EXPECT_EQ(le16(wav, 22), 1);       // mono
    EXPECT_EQ(le32(wav, 24), 22050u);  // samples per second
    EXPECT_EQ(le32(wav, 28), 44100u);  // bytes per second
    EXPECT_EQ(le16(wav, 32), 2);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
    // What remains after the 44-byte header: 2866 samples of 2 bytes.
    EXPECT_EQ(le32(wav, 40), 5732u);
  }
  // A sound without a built-in clip gives an empty span.
  EXPECT_TRUE(embedded_wav(InterfaceSound::ItemDrop).empty());
}

TEST(EmbeddedWav, ClicksStartAndEndSilentPeakNearAQuarterAndSweepApart) {
  struct Case {
    InterfaceSound sound;
    bool rising;
  } cases[] = {{InterfaceSound::InterfaceOpen, true}, {InterfaceSound::InterfaceClose, false}};
  for (const Case& c : cases) {
    std::vector<std::int16_t> s = samples_of(embedded_wav(c.sound));
    ASSERT_EQ(s.size(), 2866u);
    EXPECT_EQ(s.front(), 0);
    EXPECT_LE(std::abs(s.back()), 2);
    int peak = 0;
    std::size_t peak_at = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::abs(s[i]) > peak) peak = std::abs(s[i]), peak_at = i;
    // A quarter of the 16-bit full scale of 32768.
    EXPECT_NEAR(peak, 8192, 600);
    EXPECT_LT(peak_at, s.size() / 10) << "the clip decays from an early peak";

    // The outer thirds are compared and the middle is left out, so that the sweep shows clearly.
    double early = pitch_hz(s, 0, s.size() / 3);
    double late = pitch_hz(s, 2 * s.size() / 3, s.size());
    if (c.rising) {
      EXPECT_GT(late, early + 150);
      EXPECT_NEAR(early, 660, 80);
    } else {
      EXPECT_LT(late, early - 150);
      EXPECT_NEAR(early, 500, 80);
    }
  }
}

TEST(InterfaceSound, NumberedListOfFortyFivePaths) {
  EXPECT_EQ(interface_sound_paths.size(), 45u);
  // The last number is one less than the count of paths; a sound added to only one of the two
  // lists would break this pairing.
  EXPECT_EQ(static_cast<int>(InterfaceSound::FibreGather), 44);
  struct Case {
    InterfaceSound sound;
    int index;
    const char* path;
  } cases[] = {
      {InterfaceSound::InterfaceOpen, 0, "audio/sfx/interface-open.wav"},
      {InterfaceSound::InterfaceClose, 1, "audio/sfx/interface-close.wav"},
      {InterfaceSound::BankTransfer, 14, "audio/sfx/bank-transfer.wav"},
      {InterfaceSound::SmiteProc, 30, "audio/sfx/smite-proc.wav"},
      {InterfaceSound::Leatherworking, 40, "audio/sfx/leatherworking.wav"},
      {InterfaceSound::FibreGather, 44, "audio/sfx/fibre-gather.wav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.sound), c.index);
    EXPECT_EQ(interface_sound_path(c.sound), c.path);
  }
}

}  // namespace
}  // namespace audio
