#pragma once

#include <filesystem>

namespace engine {
class World;
}

namespace launcher {

inline constexpr std::string_view smoke_flag = "--smoke-launcher";
inline constexpr const char* smoke_screenshot_path = "artifacts/test-runs/launcher-window.png";

// Update-schedule system: started with --smoke-launcher, the launcher saves one screenshot of its window
// once its frame clock passes 3 s and asks to exit once it passes 6 s. Without the flag it does nothing.
void smoke(engine::World& world, bool& captured);

// One frame of the above for a run that has the flag.
void smoke_frame(engine::World& world, bool& captured);

}  // namespace launcher
