/*
 * Queues a single default camera through the world's commands.
 */
#include "setup.h"

#include "engine/camera.h"
#include "engine/world.h"

namespace launcher {

void setup(engine::World& world) { world.commands().spawn(engine::Camera2d{}); }

}  // namespace launcher
