#include <windows.h>

#include <atomic>

#include "engine/interrupt.h"

namespace engine {
namespace {
// Runs on a thread the console starts for each Ctrl+C or Ctrl+Break.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing the console: the default
  // The second one: stop now, run nothing more, with the code Windows gives a program Ctrl+C ended.
  if (!note_interrupt()) TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}
}  // namespace

void install_interrupt_handler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace engine
