/*
 * Counts interrupts in an atomic that note_interrupt raises and a First-schedule system polls, so
 * the exit request is sent from the frame loop, not the handler.
 */
#include "engine/interrupt.h"

#include <atomic>

namespace engine {
namespace {
std::atomic<int> interrupts{0};

void check_interrupt(World& world) {
  if (interrupt_received()) world.send_app_exit(AppExit::Success);
}
}  // namespace

bool note_interrupt() { return interrupts.fetch_add(1) == 0; }

bool interrupt_received() { return interrupts.load() > 0; }

void InterruptPlugin::build(App& app) {
  install_interrupt_handler();
  app.add_system(Schedule::First, check_interrupt, "engine::check_interrupt");
}

}  // namespace engine
