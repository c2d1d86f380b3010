#include "engine/default_plugins.h"

#include "engine/interrupt.h"
#include "engine/time.h"

namespace engine {

void DefaultPlugins::build(App& app) {
  WindowPlugin window(primary_window, pacing);
  // The window's event wait comes before the interrupt check, so Ctrl+C during the wait ends
  // the loop in the same frame.
  app.add_plugins(TimePlugin{}, window, InterruptPlugin{});
}

}  // namespace engine
