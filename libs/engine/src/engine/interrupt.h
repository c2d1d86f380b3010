#pragma once
// Console interrupt handling: the first Ctrl+C ends the frame loop (an app-exit message reporting
// success at the start of the next frame); a second one ends the process at once.

#include "engine/app.h"

namespace engine {

struct InterruptPlugin : Plugin {
  void build(App& app) override;
};

// Installs the handler (idempotent) and tells whether an interrupt has arrived since.
void install_interrupt_handler();
bool interrupt_received();

// For the platform's handler: counts one interrupt; true when it is the first.
bool note_interrupt();

}  // namespace engine
