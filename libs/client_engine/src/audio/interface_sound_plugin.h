#pragma once

#include "engine/app.h"

namespace engine {
class World;
}

namespace audio {

// Plays short interface sounds on request at the game's volume and mute setting. Building it reads the
// game's sound settings (unless the application already has an AudioState); its start-up system registers
// the two built-in sounds and `flush` plays the queued requests every frame.
struct InterfaceSoundPlugin : engine::Plugin {
  void build(engine::App& app) override;
};

// Start-up: adds the built-in WAVs to the audio assets under their sounds' paths.
void embedded_interface_sounds(engine::World& world);

}  // namespace audio
