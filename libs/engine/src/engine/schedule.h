#pragma once
// Schedules and systems. A system is a plain function taking the world, optionally followed by a
// reference to its own persistent value (default-constructed once, kept from run to run):
//   void f(World&);                 SystemResult f(World&);
//   void f(World&, bool& captured); SystemResult f(World&, State& state);
// A system that returns an error has its error logged (once until it changes or the system
// succeeds again); the frame carries on with the next system.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine {

class World;

using SystemResult = std::expected<void, std::string>;

enum class Schedule {
  Startup,     // once, before the first frame
  First,       // every frame: window events, clocks (the engine's own)
  Update,      // every frame
  PostUpdate,  // every frame, after Update; holds the GUI pass
  Gui,         // inside the GUI pass, between its begin and end
  Last,        // every frame: drawing, screenshots, audio (the engine's own)
};

struct System {
  std::string name;
  std::function<SystemResult(World&)> run;
  std::optional<std::string> last_error;  // none while the system succeeds
};

class Schedules {
 public:
  void add(Schedule schedule, System system) {
    slots_[static_cast<std::size_t>(schedule)].push_back(std::move(system));
  }
  std::vector<System>& systems(Schedule schedule) {
    return slots_[static_cast<std::size_t>(schedule)];
  }

 private:
  std::vector<System> slots_[6];
};

namespace detail {
template <class R>
SystemResult as_result(auto&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return {};
  } else {
    return call();
  }
}

template <class Signature>
struct SystemOf;

template <class R>
struct SystemOf<std::function<R(World&)>> {
  template <class F>
  static auto wrap(F f) {
    return [f = std::move(f)](World& w) mutable { return as_result<R>([&] { return f(w); }); };
  }
};

template <class R, class Local>
struct SystemOf<std::function<R(World&, Local&)>> {
  template <class F>
  static auto wrap(F f) {
    return [f = std::move(f), local = Local{}](World& w) mutable {
      return as_result<R>([&] { return f(w, local); });
    };
  }
};
}  // namespace detail

// Turns a function (or capture-free lambda) of one of the shapes above into a system.
template <class F>
System make_system(F f, std::string name = {}) {
  using Signature = decltype(std::function{f});
  static_assert(std::is_same_v<typename Signature::result_type, void> ||
                    std::is_same_v<typename Signature::result_type, SystemResult>,
                "a system returns void or engine::SystemResult");
  return System{std::move(name), detail::SystemOf<Signature>::wrap(std::move(f)), {}};
}

}  // namespace engine
