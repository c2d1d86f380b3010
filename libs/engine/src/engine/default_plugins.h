#pragma once
// The default plug-in set: time, windowing with input and drawing, console interrupt handling,
// assets and audio output (logging needs no plug-in). Closing the window ends the app.

#include <filesystem>

#include "engine/app.h"
#include "engine/audio.h"
#include "engine/window.h"

namespace engine {

struct DefaultPlugins : Plugin {
  explicit DefaultPlugins(WindowDescription primary_window = {})
      : primary_window(std::move(primary_window)) {}
  WindowDescription primary_window;
  FramePacing pacing;
  std::filesystem::path asset_folder;  // empty: "assets" beside the executable
  AudioOutputSettings audio;
  void build(App& app) override;
};

}  // namespace engine
