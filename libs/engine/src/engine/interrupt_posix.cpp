#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "engine/interrupt.h"

namespace engine {
namespace {
void on_interrupt(int) {
  if (!note_interrupt()) _exit(130);  // the second one: stop now, run nothing more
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

}  // namespace engine
