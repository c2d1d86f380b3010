#pragma once
// Shared by the POSIX process layers: a child that is given up while it runs would stay a zombie once it
// ends, so a detached thread waits for it instead.
#include <sys/types.h>

namespace platform {

void collect_when_it_ends(pid_t pid);

}  // namespace platform
