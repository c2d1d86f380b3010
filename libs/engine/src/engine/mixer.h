#pragma once
// The mixer behind the audio output: sums the playing voices into the device's format,
// resampling each from its own rate. mix() runs on the audio thread; the rest on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/wav.h"

namespace engine {

// Shared between a playing voice and its sink.
struct VoiceControl {
  std::atomic<float> volume{1.0f};  // linear
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};   // set by the owner: the voice is dropped
  std::atomic<bool> finished{false};  // set by the mixer: played to its end
};

struct VoiceStart {
  std::shared_ptr<const Pcm> pcm;
  std::shared_ptr<VoiceControl> control;
  float speed = 1.0f;
  bool loop = false;
};

class Mixer {
 public:
  Mixer(int sample_rate, int channels) : sample_rate_(sample_rate), channels_(channels) {}

  void play(VoiceStart voice);
  // Fills `out` (interleaved, whole frames) with the sum of the voices, clipped to 16 bits.
  void mix(std::span<std::int16_t> out);
  std::size_t voice_count();

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }

 private:
  struct Voice {
    VoiceStart start;
    double position = 0;  // in source frames
  };
  int sample_rate_;
  int channels_;
  std::mutex lock_;
  std::vector<Voice> voices_;
  std::vector<float> sum_;
};

}  // namespace engine
