#pragma once
// Audio: sources (WAV bytes, decoded when first played), players (an entity with an AudioPlayer
// and PlaybackSettings), and sinks, which the engine adds to a player's entity once its sound
// plays and through which its volume changes. Despawning the entity stops its sound.
//
//   auto sound = world.resource<engine::Assets<engine::AudioSource>>().add({wav_bytes});
//   world.commands().spawn(engine::AudioPlayer{sound},
//                          engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn,
//                                                   .volume = 0.4f});
//
// The output is an SDL audio device. Without one (no sound card, no driver) sounds still run
// their course in silence: players end on time and despawn as they would with a device.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/asset.h"
#include "engine/mixer.h"

namespace engine {

struct AudioSource {
  std::vector<std::uint8_t> bytes;  // a WAV file
  static std::expected<AudioSource, std::string> from_bytes(std::vector<std::uint8_t> bytes);
};

struct AudioPlayer {
  Handle<AudioSource> source;
};

enum class PlaybackMode {
  Once,     // play once, keep the entity and its sink
  Loop,     // start over at the end
  Despawn,  // play once, then despawn the entity
  Remove,   // play once, then remove the player, its settings and its sink
};

struct PlaybackSettings {
  PlaybackMode mode = PlaybackMode::Once;
  float volume = 1.0f;  // linear
  float speed = 1.0f;
  bool paused = false;
};

// Control of a playing sound. Move-only: dropping it stops the sound.
class AudioSink {
 public:
  explicit AudioSink(std::shared_ptr<VoiceControl> control) : control_(std::move(control)) {}
  AudioSink(AudioSink&&) noexcept = default;
  AudioSink& operator=(AudioSink&& other) noexcept;
  ~AudioSink();

  float volume() const { return control_->volume; }
  void set_volume(float linear) { control_->volume = linear; }
  void pause() { control_->paused = true; }
  void play() { control_->paused = false; }
  bool is_paused() const { return control_->paused; }
  // Played to its end.
  bool empty() const { return control_->finished; }

 private:
  std::shared_ptr<VoiceControl> control_;
};

struct AudioOutputSettings {
  int sample_rate = 48000;
  int channels = 2;
  int buffer_frames = 1024;
};

// The device and its mixer, a resource inserted by AudioPlugin.
class AudioOutput {
 public:
  explicit AudioOutput(AudioOutputSettings settings);
  AudioOutput(AudioOutput&&) noexcept;
  AudioOutput& operator=(AudioOutput&&) noexcept;
  ~AudioOutput();

  bool has_device() const;
  Mixer& mixer();
  // Without a device, advances the silent mix by the time that passed.
  void run_silently();
  // The decoded sound of a source, decoded once per handle; errors are kept and not retried.
  std::expected<std::shared_ptr<const Pcm>, std::string> decoded(Handle<AudioSource> handle,
                                                                 const AudioSource& source);

 private:
  struct Device;
  std::unique_ptr<Device> device_;
};

struct AudioPlugin : Plugin {
  explicit AudioPlugin(AudioOutputSettings output = {}) : output(output) {}
  AudioOutputSettings output;
  void build(App& app) override;
};

// Last schedule: starts players whose source has loaded, ends the ones that have finished.
void play_audio(World& world);

}  // namespace engine
