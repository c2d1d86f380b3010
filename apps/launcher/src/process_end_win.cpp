#include <windows.h>

#include <cstdio>

#include "process_end.h"

namespace launcher {

// The C runtime's exit would call ExitProcess, which stops the other threads wherever they are and then
// runs every library's detach code, which may wait on a lock such a thread held. TerminateProcess runs
// nothing more.
void end_process(int code) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // it does not return for the current process
}

}  // namespace launcher
