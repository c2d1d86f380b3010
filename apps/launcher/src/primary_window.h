#pragma once
// The launcher's one window, as start-up creates it.

#include "engine/window.h"

namespace launcher {

engine::WindowDescription primary_window();

}  // namespace launcher
