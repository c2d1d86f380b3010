/*
 * Pins down the sound request queue: how many requests it takes, which ones stay when it is full,
 * and what becomes of volumes out of range.
 */
#include "audio/audio_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace audio {
namespace {

TEST(QueueSound, SixtyFifthRequestIsIgnoredAndTheFirstSixtyFourStay) {
  AudioState state;
  for (int i = 0; i < 64; ++i) queue_sound(state, "audio/sfx/n" + std::to_string(i) + ".wav", 0.5f);
  // This request goes through play, the others through queue_sound: the limit has to hold for both
  // ways in.
  state.play(InterfaceSound::InterfaceOpen, 0.4f);
  ASSERT_EQ(state.requests.size(), 64u);
  EXPECT_EQ(state.requests.front().path, "audio/sfx/n0.wav");
  EXPECT_EQ(state.requests.back().path, "audio/sfx/n63.wav");
}

TEST(QueueSound, PlayQueuesTheSoundsPathWithItsVolumeClamped) {
  // NaN has to end as 0. Comparisons with it are false, so a bare std::clamp would let it through.
  struct Case {
    float volume;
    float queued;
  } cases[] = {{0.4f, 0.4f}, {1.7f, 1.0f}, {-0.5f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    AudioState state;
    state.play(InterfaceSound::FibreGather, c.volume);
    ASSERT_EQ(state.requests.size(), 1u);
    EXPECT_EQ(state.requests.front().path, "audio/sfx/fibre-gather.wav");
    EXPECT_EQ(state.requests.front().volume, c.queued) << c.volume;
  }
}

}  // namespace
}  // namespace audio
