#pragma once

namespace launcher {

// Ends the process at once with `code`, after flushing the standard streams: worker threads are not
// joined and no global destructor runs under them.
[[noreturn]] void end_process(int code);

}  // namespace launcher
