#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "engine/interrupt.h"

namespace engine {
namespace {
std::atomic<int> interrupts{0};

void on_interrupt(int) {
  if (interrupts.fetch_add(1) >= 1) _exit(130);  // the second one: stop now, run nothing more
}

void check_interrupt(World& world) {
  if (interrupt_received()) world.send_app_exit(AppExit::Success);
}
}  // namespace

void install_interrupt_handler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a frame loop waiting for events wakes up
  sigaction(SIGINT, &action, nullptr);
}

bool interrupt_received() { return interrupts.load() > 0; }

void InterruptPlugin::build(App& app) {
  install_interrupt_handler();
  app.add_system(Schedule::First, check_interrupt, "engine::check_interrupt");
}

}  // namespace engine
