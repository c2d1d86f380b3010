/*
 * Describes a window that opens at 960 by 700, shrinks to 680 by 520 and has no maximum.
 */
#include "primary_window.h"

namespace launcher {

engine::WindowDescription primary_window() {
    engine::WindowDescription window;
    window.title = "Quillmere Launcher";
    window.width = 960;
    window.height = 700;
    window.min_width = 680;
    window.min_height = 520;
    window.max_width = std::nullopt;
    window.max_height = std::nullopt;
    return window;
}

}  // namespace launcher
