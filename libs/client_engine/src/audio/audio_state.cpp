/*
 * Fills the AudioState resource: load_audio_state copies mute and volume from the settings file,
 * and play queues requests that flush later turns into voices.
 */
#include "audio/audio_state.h"

#include <algorithm>
#include <cmath>

#include "audio/settings.h"

namespace audio {

void AudioState::play(InterfaceSound sound, float request_volume) {
  queue_sound(*this, interface_sound_path(sound), request_volume);
}

void queue_sound(AudioState& state, std::string_view path, float volume) {
  // At 64 waiting requests the new one is dropped and the older ones stay.
  if (state.requests.size() >= request_queue_limit) return;
  // NaN counts as silence rather than slipping through the clamp.
  float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  state.requests.push_back(SoundRequest{std::string(path), clamped});
}

AudioState load_audio_state() {
  Settings settings = load_settings(audio_settings_path());
  AudioState state;
  state.muted = settings.muted;
  state.volume = settings.volume;
  return state;
}

}  // namespace audio
