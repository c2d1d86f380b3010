/*
 * Adds the playing voices into a float buffer, then rounds and clips that to 16 bits. Voices enter
 * through play() and leave at the end of mix() once stopped or finished. One mutex guards the
 * list, while volume, pause and stop arrive through the atomics in VoiceControl.
 */
#include "engine/mixer.h"

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

// One channel of a source frame, as the device's channel `out_channel` hears it.
float sample_at(const Pcm& pcm, std::size_t frame, int out_channel, int out_channels) {
  if (frame >= pcm.frames()) return 0.0f;  // past the end: silence to interpolate towards
  const std::int16_t* f = pcm.samples.data() + frame * pcm.channels;
  if (pcm.channels == 1) return f[0];
  if (out_channels == 1) return (static_cast<float>(f[0]) + f[1]) * 0.5f;
  return f[std::min(out_channel, 1)];
}

}  // namespace

void Mixer::play(VoiceStart voice) {
  std::lock_guard guard(lock_);
  voices_.push_back(Voice{std::move(voice), 0.0});
}

std::size_t Mixer::voice_count() {
  std::lock_guard guard(lock_);
  return voices_.size();
}

void Mixer::mix(std::span<std::int16_t> out) {
  std::lock_guard guard(lock_);
  const std::size_t frames = out.size() / channels_;
  sum_.assign(frames * channels_, 0.0f);

  for (Voice& v : voices_) {
    VoiceControl& control = *v.start.control;
    const Pcm& pcm = *v.start.pcm;
    if (control.stopped || control.finished || control.paused || pcm.frames() == 0) continue;
    const float volume = control.volume;
    // Source frames advanced per output frame: 44100 Hz into 48000 Hz at speed 1 gives 0.91875, so
    // the second output frame is interpolated between source frames 0 and 1.
    const double step = static_cast<double>(pcm.sample_rate) / sample_rate_ * v.start.speed;
    const double length = static_cast<double>(pcm.frames());
    for (std::size_t i = 0; i < frames; ++i) {
      if (v.position >= length) {
        if (!v.start.loop) {
          control.finished = true;
          break;
        }
        // Keeps the overshoot so the loop stays in time: position 100.5 in a 100-frame sound
        // becomes 0.5.
        v.position = std::fmod(v.position, length);
      }
      const auto whole = static_cast<std::size_t>(v.position);
      const float frac = static_cast<float>(v.position - static_cast<double>(whole));
      for (int c = 0; c < channels_; ++c) {
        float a = sample_at(pcm, whole, c, channels_);
        float s = frac == 0.0f ? a : a + (sample_at(pcm, whole + 1, c, channels_) - a) * frac;
        sum_[i * channels_ + c] += s * volume;
      }
      v.position += step;
    }
    // A sound that ends exactly with this block is reported now, not one block later.
    if (!v.start.loop && v.position >= length) control.finished = true;
  }

  std::erase_if(voices_, [](const Voice& v) {
    return v.start.control->stopped || v.start.control->finished;
  });
  for (std::size_t i = 0; i < sum_.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(sum_[i]), -32768L, 32767L));
}

}  // namespace engine
