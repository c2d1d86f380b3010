/*
 * Checks that setup only queues its camera: the world holds no Camera2d until apply_commands runs,
 * and exactly one afterwards.
 */
#include "setup.h"

#include "engine/camera.h"
#include "engine/world.h"

#include <gtest/gtest.h>

namespace {

TEST(Setup, QueuesOneCameraForTheInterfaceToBeDrawnThrough) {
    engine::World world;
    launcher::setup(world);
    EXPECT_EQ(world.count<engine::Camera2d>(), 0u) << "spawned through the command queue";
    world.apply_commands();
    EXPECT_EQ(world.count<engine::Camera2d>(), 1u);
}

}  // namespace
