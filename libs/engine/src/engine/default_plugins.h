#pragma once
// The default plug-in set: time, windowing with input and drawing, assets, audio output and
// console interrupt handling (logging needs no plug-in). Closing the window ends the app.

#include "engine/app.h"
#include "engine/window.h"

namespace engine {

struct DefaultPlugins : Plugin {
  explicit DefaultPlugins(WindowDescription primary_window = {}, FramePacing pacing = {})
      : primary_window(std::move(primary_window)), pacing(pacing) {}
  WindowDescription primary_window;
  FramePacing pacing;
  void build(App& app) override;
};

}  // namespace engine
