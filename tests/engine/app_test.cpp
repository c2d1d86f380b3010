/*
 * Runs small apps and bare worlds to fix the engine's rules on order: schedules within a frame,
 * systems within a schedule, when commands take effect, how an exit ends run() and how things are
 * torn down. In most app tests the systems record what happened in a resource, and spend_frame
 * ends the loop after a set number of frames, so the record can be compared once run() returns.
 * The World tests at the end need no frame loop and call the world directly.
 */
#include "engine/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/camera.h"

namespace {

using engine::App;
using engine::Schedule;
using engine::World;

// Filled in the order the systems execute, so comparing the whole vector checks order and number
// of runs together.
struct Trace {
  std::vector<std::string> lines;
};

// Ends run() after a fixed number of frames.
struct FrameBudget {
  int left = 3;
};
// Counts down once a frame and asks for the exit when the budget is used up. With a budget of 2,
// the first frame leaves 1 and the second reaches 0 and sends the exit. A budget of 0 would still
// run one frame.
void spend_frame(World& world) {
  if (--world.resource<FrameBudget>().left <= 0) world.send_app_exit(engine::AppExit::Success);
}

void trace(World& world, const char* line) { world.resource<Trace>().lines.push_back(line); }

TEST(App, StartupRunsOnceThenEveryFrameUpdateBeforePostUpdate) {
  App app;
  app.insert_resource(Trace{}).insert_resource(FrameBudget{2});
  // Added out of order on purpose: the schedule decides, not the order of registration.
  app.add_system(Schedule::PostUpdate, [](World& w) { trace(w, "post-update"); });
  app.add_system(Schedule::Update, [](World& w) { trace(w, "update"); });
  app.add_system(Schedule::Startup, [](World& w) { trace(w, "startup"); });
  app.add_system(Schedule::Last, spend_frame);

  EXPECT_EQ(app.run(), engine::AppExit::Success);
  EXPECT_EQ(app.world().resource<Trace>().lines,
            (std::vector<std::string>{"startup", "update", "post-update", "update", "post-update"}));
}

TEST(App, SystemsOfOneScheduleRunInRegistrationOrder) {
  App app;
  app.insert_resource(Trace{}).insert_resource(FrameBudget{1});
  app.add_system(Schedule::Update, [](World& w) { trace(w, "a"); });
  app.add_system(Schedule::Update, [](World& w) { trace(w, "b"); });
  app.add_system(Schedule::Update, [](World& w) { trace(w, "c"); });
  app.add_system(Schedule::Last, spend_frame);
  app.run();
  EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(App, StartupCommandsAreAppliedBeforeTheFirstUpdate) {
  App app;
  struct Seen {
    // Starts at a value no correct run gives: 99 means the system never ran, 0 that the spawn was
    // not yet applied.
    std::size_t cameras_at_first_update = 99;
  };
  app.insert_resource(Seen{}).insert_resource(FrameBudget{1});
  app.add_system(Schedule::Startup, [](World& w) {
    w.commands().spawn(engine::Camera2d{});
    EXPECT_EQ(w.count<engine::Camera2d>(), 0u) << "commands wait until the system returns";
  });
  app.add_system(Schedule::Update, [](World& w) {
    w.resource<Seen>().cameras_at_first_update = w.count<engine::Camera2d>();
  });
  app.add_system(Schedule::Last, spend_frame);
  app.run();
  EXPECT_EQ(app.world().resource<Seen>().cameras_at_first_update, 1u);
}

TEST(App, CommandsOfOneSystemAreSeenByTheNextSystem) {
  // Types local to a test work as components and resources, because the world tells them apart by
  // type alone.
  struct Marker {};
  struct Seen {
    bool by_next_system = false;
  };
  App app;
  app.insert_resource(Seen{}).insert_resource(FrameBudget{1});
  app.add_system(Schedule::Update, [](World& w) { w.commands().spawn(Marker{}); });
  // Both systems run in the same single frame, so the marker must have been applied between Update
  // and PostUpdate.
  app.add_system(Schedule::PostUpdate,
                 [](World& w) { w.resource<Seen>().by_next_system = w.count<Marker>() == 1; });
  app.add_system(Schedule::Last, spend_frame);
  app.run();
  EXPECT_TRUE(app.world().resource<Seen>().by_next_system);
}

// The exit takes effect at the end of the frame: PostUpdate still runs after Update has sent
// Error. The later Success does not replace it. No FrameBudget is needed, since the system itself
// ends the loop.
TEST(App, AppExitEndsRunAfterTheFrameItWasSentIn) {
  App app;
  app.insert_resource(Trace{});
  app.add_system(Schedule::Update, [](World& w) {
    trace(w, "update");
    w.send_app_exit(engine::AppExit::Error);
  });
  app.add_system(Schedule::PostUpdate, [](World& w) {
    trace(w, "post-update");
    w.send_app_exit(engine::AppExit::Success);  // the first message is the one reported
  });
  EXPECT_EQ(app.run(), engine::AppExit::Error);
  EXPECT_EQ(app.world().resource<Trace>().lines,
            (std::vector<std::string>{"update", "post-update"}));
}

TEST(App, SystemLocalValueIsKeptFromFrameToFrame) {
  App app;
  app.insert_resource(Trace{}).insert_resource(FrameBudget{3});
  // The int& parameter is a value the app keeps for this one system, starting at 0. If it were
  // shared with the system below, which adds 100 a frame, the second line would read 102 instead
  // of 2.
  app.add_system(Schedule::Update, [](World& w, int& calls) {
    w.resource<Trace>().lines.push_back(std::to_string(++calls));
  });
  // A second system with a local of the same type has its own.
  app.add_system(Schedule::Update, [](World&, int& calls) { calls += 100; });
  app.add_system(Schedule::Last, spend_frame);
  app.run();
  EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(App, FailingSystemDoesNotStopTheFrameAndIsLoggedOncePerError) {
  App app;
  app.insert_resource(Trace{}).insert_resource(FrameBudget{3});
  // The return type is spelled out because the lambda would otherwise return a bare
  // std::unexpected. The last argument is the name that the log line gives for the system.
  app.add_system(
      Schedule::Update,
      [](World&) -> engine::SystemResult { return std::unexpected("no primary GUI context"); },
      "test::failing");
  app.add_system(Schedule::Update, [](World& w) { trace(w, "after"); });
  app.add_system(Schedule::Last, spend_frame);

  testing::internal::CaptureStderr();
  app.run();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.world().resource<Trace>().lines.size(), 3u);
  EXPECT_NE(log.find("test::failing failed: no primary GUI context"), std::string::npos) << log;
  // The first and the last occurrence are at the same place, so there is exactly one. The check
  // above has already ruled out that both are npos.
  EXPECT_EQ(log.find("no primary GUI context"), log.rfind("no primary GUI context"))
      << "the same error is logged once, not every frame:\n"
      << log;
}

// Each object writes its name to a shared log when destroyed. The log is held by a shared_ptr
// outside the inner block, so it outlives the app and can be read afterwards.
TEST(App, DroppingTheAppDropsEntitiesThenResourcesNewestFirst) {
  auto drops = std::make_shared<std::vector<std::string>>();
  struct Dropped {
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
    Dropped(std::shared_ptr<std::vector<std::string>> l, std::string n)
        : log(std::move(l)), name(std::move(n)) {}
    // Moving empties the source's log pointer, so the temporaries passed to insert_resource and
    // spawn record nothing when they die. Only the object that ends up in the world writes its
    // name.
    Dropped(Dropped&& o) noexcept : log(std::move(o.log)), name(std::move(o.name)) {}
    Dropped& operator=(Dropped&&) = default;
    ~Dropped() {
      if (log) log->push_back(name);
    }
  };
  // First and Second must be distinct types: resources are found by type, and a second one of the
  // same type would replace the first.
  struct First : Dropped {
    using Dropped::Dropped;
  };
  struct Second : Dropped {
    using Dropped::Dropped;
  };
  {
    App app;
    app.insert_resource(First{drops, "first resource"});
    app.insert_resource(Second{drops, "second resource"});
    app.world().spawn(Dropped{drops, "component"});
    // Nothing has been recorded while the app lives, which shows that moving objects into the
    // world leaves no false entries.
    EXPECT_TRUE(drops->empty());
  }
  EXPECT_EQ(*drops,
            (std::vector<std::string>{"component", "second resource", "first resource"}));
}

TEST(World, ResourcesAreFoundByTypeAndReplacedInPlace) {
  World world;
  EXPECT_EQ(world.get_resource<int>(), nullptr);
  world.insert_resource(1);
  world.insert_resource(std::string("text"));
  // Replaces the 1 stored above, as there is one resource per type; the string stays as it was.
  world.insert_resource(2);
  EXPECT_EQ(world.resource<int>(), 2);
  EXPECT_EQ(world.resource<std::string>(), "text");
  world.remove_resource<int>();
  EXPECT_FALSE(world.contains_resource<int>());
  EXPECT_EQ(world.resource<std::string>(), "text");
}

TEST(World, EachVisitsOnlyEntitiesWithAllComponentsAndDespawnRemovesThem) {
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  World world;
  auto ab = world.spawn(A{1}, B{10});
  world.spawn(A{2});
  auto ab2 = world.spawn(A{3}, B{30});
  int sum = 0;
  world.each<A, B>([&](engine::Entity, A& a, B& b) { sum += a.v * b.v; });
  // The entity with A{2} has no B and is skipped, leaving 10 + 90 = 100.
  EXPECT_EQ(sum, 1 * 10 + 3 * 30);

  world.despawn(ab);
  EXPECT_FALSE(world.contains(ab));
  EXPECT_EQ(world.get<B>(ab), nullptr);
  // Takes only B away. The entity keeps its A, so the final count of A is 2: this one and the
  // entity that never had a B.
  world.remove<B>(ab2);
  sum = 0;
  world.each<A, B>([&](engine::Entity, A&, B&) { ++sum; });
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(world.count<A>(), 2u);
}

// Commands are applied in the order queued, so the insert meets an entity that is already gone. It
// must neither bring the entity back nor leave a stray component.
TEST(World, CommandsOnADespawnedEntityChangeNothing) {
  struct A {};
  World world;
  auto e = world.spawn();
  world.commands().despawn(e);
  world.commands().insert(e, A{});
  world.apply_commands();
  EXPECT_FALSE(world.contains(e));
  EXPECT_EQ(world.count<A>(), 0u);
}

}  // namespace
