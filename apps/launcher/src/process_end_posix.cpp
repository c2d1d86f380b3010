/*
 * Flushes first because `_Exit` skips destructors and `atexit` handlers.
 */
#include "process_end.h"

#include <cstdio>
#include <cstdlib>

namespace launcher {

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace launcher
