/*
 * Sets up interface sounds: build makes sure AudioState exists before the start-up system needs
 * it, and that system stores the built-in sounds' handles where flush looks them up.
 */
#include "audio/interface_sound_plugin.h"

#include "audio/audio_state.h"
#include "audio/flush.h"
#include "engine/world.h"

namespace audio {

void InterfaceSoundPlugin::build(engine::App& app) {
  if (!app.world().contains_resource<AudioState>()) app.insert_resource(load_audio_state());
  app.add_system(engine::Schedule::Startup, embedded_interface_sounds, "embedded_interface_sounds");
  app.add_system(engine::Schedule::PostUpdate, flush, "flush");
}

void embedded_interface_sounds(engine::World& world) {
  AudioState& state = world.resource<AudioState>();
  auto* sources = world.get_resource<engine::Assets<engine::AudioSource>>();
  // AudioPlugin creates this store only when it is absent, so either may come first.
  if (!sources) sources = &world.insert_resource(engine::Assets<engine::AudioSource>{});
  for (InterfaceSound sound : embedded_sounds) {
    std::span<const std::uint8_t> wav = embedded_wav(sound);
    engine::Handle<engine::AudioSource> handle =
        sources->add(engine::AudioSource{std::vector<std::uint8_t>(wav.begin(), wav.end())});
    // With a handle under this path, flush does not ask the asset server for the file.
    state.handles.insert_or_assign(std::string(interface_sound_path(sound)), handle);
  }
}

}  // namespace audio
