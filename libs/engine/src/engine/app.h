#pragma once
// The application: a world, the plug-ins that fill it, and the frame loop.
//
//   engine::App app;
//   app.insert_resource(MyState{});
//   app.add_plugins(engine::DefaultPlugins(window_description));
//   app.add_plugins(engine::GuiPlugin{}, MyPlugin{});
//   app.add_system(engine::Schedule::Startup, setup);
//   app.add_system(engine::Schedule::Gui, ui);
//   app.run();
//
// run(): the Startup schedule once (its commands applied at once), then frames of First, Update,
// PostUpdate and Last until a frame in which the app-exit message was sent. The window plug-in
// sends it when the window is closed, the interrupt plug-in on Ctrl+C. Without the window
// plug-in frames follow each other unpaced. Dropping the App drops its entities, then its
// resources, newest first.

#include <string>
#include <utility>

#include "engine/schedule.h"
#include "engine/world.h"

namespace engine {

class App;

// The one class hierarchy of the engine: a plug-in adds resources and systems to an App.
struct Plugin {
  virtual ~Plugin() = default;
  virtual void build(App& app) = 0;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds each plug-in at once, in the order given.
  template <class... Plugins>
  App& add_plugins(Plugins&&... plugins) {
    (static_cast<Plugin&>(plugins).build(*this), ...);
    return *this;
  }

  template <class F>
  App& add_system(Schedule schedule, F system, std::string name = {}) {
    world_.schedules().add(schedule, make_system(std::move(system), std::move(name)));
    return *this;
  }

  template <class T>
  App& insert_resource(T value) {
    world_.insert_resource(std::move(value));
    return *this;
  }

  World& world() { return world_; }

  // Runs the frame loop until it ends; returns the app-exit message that ended it.
  AppExit run();

  // One frame (First, Update, PostUpdate, Last); runs the Startup schedule first if it has not run.
  void update();

 private:
  World world_;
  bool started_ = false;
};

}  // namespace engine
