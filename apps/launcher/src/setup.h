#pragma once

namespace engine {
class World;
}

namespace launcher {

// Start-up system: spawns the 2-D camera that the window's content, the interface, is drawn through.
void setup(engine::World& world);

}  // namespace launcher
