#include "engine/default_plugins.h"

#include "engine/asset.h"
#include "engine/interrupt.h"
#include "engine/time.h"

namespace engine {

void DefaultPlugins::build(App& app) {
  // The window's event wait comes before the interrupt check, so Ctrl+C during the wait ends
  // the loop in the same frame.
  app.add_plugins(TimePlugin{}, WindowPlugin(primary_window, pacing), InterruptPlugin{},
                  AssetPlugin(asset_folder), AudioPlugin(audio));
}

}  // namespace engine
