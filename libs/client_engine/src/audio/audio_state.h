#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audio/interface_sound.h"
#include "engine/asset.h"
#include "engine/audio.h"

namespace audio {

// Sounds asked for since the last flush beyond this many are ignored.
inline constexpr std::size_t request_queue_limit = 64;

struct SoundRequest {
  std::string path;
  float volume = 1.0f;  // 0.0 to 1.0, before the master volume
};

// The interface sound plug-in's resource. Only `play` is for callers; `flush` turns the queued requests
// into voices once a frame.
struct AudioState {
  std::deque<SoundRequest> requests;
  std::unordered_map<std::string, engine::Handle<engine::AudioSource>> handles;  // never removed
  std::unordered_map<std::string, double> last_played;  // real-time seconds of the last start per path
  bool muted = false;
  std::uint8_t volume = 40;  // percent

  void play(InterfaceSound sound, float volume);
};

void queue_sound(AudioState& state, std::string_view path, float volume);

// The resource with the game's sound settings read from their file.
AudioState load_audio_state();

}  // namespace audio
