/*
 * Queues short voices of 16-bit samples on a mixer, pulls buffers of a chosen length out of it and
 * compares them sample by sample. A test keeps its own pointer to the control it handed over with
 * a voice, changes volume, pause or stop through it between buffers, and reads back whether the
 * voice finished. Lengths given to mix count samples, not frames, so a stereo buffer of 4 holds
 * two moments of sound.
 */
#include "engine/mixer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using engine::Mixer;
using engine::Pcm;
using engine::VoiceControl;
using engine::VoiceStart;

std::shared_ptr<const Pcm> pcm(int rate, int channels, std::vector<std::int16_t> samples) {
  return std::make_shared<const Pcm>(Pcm{rate, channels, std::move(samples)});
}

std::shared_ptr<VoiceControl> control(float volume = 1.0f) {
  auto c = std::make_shared<VoiceControl>();
  c->volume = volume;
  return c;
}

std::vector<std::int16_t> mix(Mixer& mixer, std::size_t samples) {
  // The buffer starts out as 123, so a sample the mixer left untouched would show up where silence
  // is expected.
  std::vector<std::int16_t> out(samples, 123);
  mixer.mix(out);
  return out;
}

TEST(Mixer, SameRatePlaysSamplesExactlyThenSilenceAndFinishes) {
  Mixer mixer(22050, 1);
  auto c = control();
  // Three samples against a buffer of five: the voice runs out midway, and the same mix call must
  // pad with zeros, set finished and drop the voice.
  mixer.play({pcm(22050, 1, {100, -200, 300}), c});
  EXPECT_EQ(mix(mixer, 5), (std::vector<std::int16_t>{100, -200, 300, 0, 0}));
  EXPECT_TRUE(c->finished);
  EXPECT_EQ(mixer.voice_count(), 0u);
}

TEST(Mixer, VolumeScalesLinearlyAndRoundsToTheNearestSample) {
  struct Case {
    float volume;
    std::vector<std::int16_t> expected;
  };
  // The odd values pin the rounding: 3 * 0.5 = 1.5 gives 2, 32767 * 0.5 = 16383.5 gives 16384, and
  // 3 * 0.16 = 0.48 gives 0.
  const Case cases[] = {
      {1.0f, {10000, -10000, 3, 32767}},
      {0.5f, {5000, -5000, 2, 16384}},
      {0.16f, {1600, -1600, 0, 5243}},
      {0.0f, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Mixer mixer(22050, 1);
    mixer.play({pcm(22050, 1, {10000, -10000, 3, 32767}), control(c.volume)});
    EXPECT_EQ(mix(mixer, 4), c.expected) << "volume " << c.volume;
  }
}

TEST(Mixer, VoicesAreSummedAndClippedToSixteenBits) {
  Mixer mixer(8000, 1);
  mixer.play({pcm(8000, 1, {30000, -30000, 100}), control()});
  mixer.play({pcm(8000, 1, {30000, -30000, 50}), control()});
  // The sums 60000 and -60000 must stop at the 16-bit limits instead of wrapping round.
  EXPECT_EQ(mix(mixer, 3), (std::vector<std::int16_t>{32767, -32768, 150}));
}

TEST(Mixer, MonoGoesToBothChannelsAndStereoIsAveragedForMono) {
  Mixer stereo_out(8000, 2);
  stereo_out.play({pcm(8000, 1, {10, 20}), control()});
  EXPECT_EQ(mix(stereo_out, 4), (std::vector<std::int16_t>{10, 10, 20, 20}));

  Mixer stereo_in(8000, 2);
  stereo_in.play({pcm(8000, 2, {10, -10, 20, -20}), control()});
  EXPECT_EQ(mix(stereo_in, 4), (std::vector<std::int16_t>{10, -10, 20, -20}));

  Mixer mono_out(8000, 1);
  // Each output sample is the mean of one left and right pair: (10 + 30) / 2 = 20 and (20 + 40) /
  // 2 = 30.
  mono_out.play({pcm(8000, 2, {10, 30, 20, 40}), control()});
  EXPECT_EQ(mix(mono_out, 2), (std::vector<std::int16_t>{20, 30}));
}

TEST(Mixer, ResamplesToTheDeviceRateByInterpolating) {
  Mixer mixer(44100, 1);  // twice the source rate
  auto c = control();
  // The source position moves by half a sample per output. Past the last sample the interpolation
  // runs towards zero, hence the closing 500 between 1000 and silence.
  mixer.play({pcm(22050, 1, {0, 1000, 2000, 1000}), c});
  EXPECT_EQ(mix(mixer, 8), (std::vector<std::int16_t>{0, 500, 1000, 1500, 2000, 1500, 1000, 500}));
  EXPECT_TRUE(c->finished);

  Mixer down(11025, 1);  // half the source rate: every other sample
  down.play({pcm(22050, 1, {0, 1000, 2000, 3000}), control()});
  // The positions are 0, 2 and 4; the last lies beyond the four samples and gives silence.
  EXPECT_EQ(mix(down, 3), (std::vector<std::int16_t>{0, 2000, 0}));
}

TEST(Mixer, PlaybackContinuesAcrossBuffersAndStoppedOrPausedVoicesAreSilent) {
  Mixer mixer(8000, 1);
  auto playing = control();
  mixer.play({pcm(8000, 1, {1, 2, 3, 4, 5}), playing});
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{1, 2}));
  // A pause must hold the position: after the silent buffer the voice goes on with 3.
  playing->paused = true;
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{0, 0}));
  playing->paused = false;
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{3, 4}));
  playing->stopped = true;
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{0, 0}));
  EXPECT_EQ(mixer.voice_count(), 0u);
  // Sample 5 was still unplayed, so a stopped voice is dropped without counting as finished.
  EXPECT_FALSE(playing->finished);
}

TEST(Mixer, LoopingVoiceStartsOverAndNeverFinishes) {
  Mixer mixer(8000, 1);
  auto c = control();
  mixer.play({pcm(8000, 1, {1, 2, 3}), c, 1.0f, /*loop=*/true});
  // The wrap falls inside the buffer, twice, and leaves no gap between 3 and 1.
  EXPECT_EQ(mix(mixer, 7), (std::vector<std::int16_t>{1, 2, 3, 1, 2, 3, 1}));
  EXPECT_FALSE(c->finished);
}

TEST(Mixer, VolumeChangesTakeEffectInTheNextBuffer) {
  Mixer mixer(8000, 1);
  auto c = control(1.0f);
  mixer.play({pcm(8000, 1, {1000, 1000, 1000, 1000}), c});
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{1000, 1000}));
  c->volume = 0.25f;
  EXPECT_EQ(mix(mixer, 2), (std::vector<std::int16_t>{250, 250}));
}

}  // namespace
