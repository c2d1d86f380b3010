#pragma once
// The world: typed resources, entities with components, the command queue and the app-exit message.
// Everything runs on the main thread; systems take the world by reference.

#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/schedule.h"

namespace engine {

struct Entity {
  std::uint64_t id = 0;
  friend auto operator<=>(const Entity&, const Entity&) = default;
};

// How the frame loop ended. Success also stands for a closed window and Ctrl+C.
enum class AppExit { Success, Error };

class World;

// An owned value of any type; how to destroy it travels with it.
using Erased = std::unique_ptr<void, void (*)(void*)>;
template <class T>
Erased erase_type(T value) {
  return Erased(new T(std::move(value)), [](void* held) { delete static_cast<T*>(held); });
}

// Changes to the world queued by systems; the engine applies them right after the system that
// queued them returns, in the order they were queued.
class Commands {
 public:
  // The entity id is reserved now; the entity exists once the queue is applied.
  template <class... Components>
  Entity spawn(Components... components);
  template <class Component>
  void insert(Entity entity, Component component);
  template <class Component>
  void remove(Entity entity);
  void despawn(Entity entity);
  // Any other change: f(World&) runs when the queue is applied. f may be move-only.
  template <class F>
  void add(F f) {
    queue_.push_back(Queued{erase_type(std::move(f)),
                            [](void* held, World& world) { (*static_cast<F*>(held))(world); }});
  }

  bool empty() const { return queue_.empty(); }

 private:
  friend class World;
  struct Queued {
    Erased command;
    void (*apply)(void*, World&);
  };

  explicit Commands(World& world) : world_(world) {}
  World& world_;
  std::vector<Queued> queue_;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Resources: one value per type. Inserting a type again replaces the value in place.
  // They are dropped in the reverse order of their first insertion, after all entities.
  template <class T>
  T& insert_resource(T value);
  template <class T>
  T* get_resource();
  // For resources a system cannot work without: a missing one is a programming error and stops.
  template <class T>
  T& resource();
  template <class T>
  bool contains_resource() const { return resource_index_.contains(typeid(T)); }
  template <class T>
  void remove_resource();

  // Entities, changed at once. Inside a system, prefer commands(): `each` must not see its
  // storages change underneath it.
  template <class... Components>
  Entity spawn(Components... components);
  template <class Component>
  void insert(Entity entity, Component component);
  template <class Component>
  void remove(Entity entity);
  void despawn(Entity entity);
  bool contains(Entity entity) const { return alive_.contains(entity.id); }
  template <class Component>
  Component* get(Entity entity);
  template <class Component>
  bool has(Entity entity) { return get<Component>(entity) != nullptr; }
  // Calls f(Entity, First&, Rest&...) for every entity that has all the components, in spawn order.
  template <class First, class... Rest, class F>
  void each(F&& f);
  template <class Component>
  std::size_t count();

  Commands& commands() { return commands_; }
  void apply_commands();

  // The app-exit message: the frame loop ends after the frame in which it was sent.
  // The first message sent is the one run() reports.
  void send_app_exit(AppExit exit) {
    if (!app_exit_) app_exit_ = exit;
  }
  std::optional<AppExit> app_exit() const { return app_exit_; }

  // Asks for another frame soon even if no input arrives (for animations).
  void request_redraw() { redraw_requested_ = true; }
  bool take_redraw_request() { return std::exchange(redraw_requested_, false); }

  Schedules& schedules() { return schedules_; }
  // Runs the systems of one schedule in the order they were added, applying commands after each.
  void run_schedule(Schedule schedule);

 private:
  friend class Commands;

  template <class T>
  using Storage = std::map<std::uint64_t, T>;  // components by entity id, in spawn order
  struct StorageSlot {
    Erased storage;
    void (*erase)(void*, std::uint64_t);
    void (*clear)(void*);
  };

  template <class T>
  Storage<T>& storage();
  template <class T>
  Storage<T>* find_storage();
  Entity reserve_entity() { return Entity{next_entity_++}; }
  [[noreturn]] static void missing_resource(const char* type_name);

  std::vector<std::pair<std::type_index, Erased>> resources_;
  std::unordered_map<std::type_index, std::size_t> resource_index_;
  std::vector<std::pair<std::type_index, StorageSlot>> storages_;
  std::unordered_map<std::type_index, std::size_t> storage_index_;
  std::set<std::uint64_t> alive_;
  std::uint64_t next_entity_ = 1;
  Commands commands_{*this};
  std::optional<AppExit> app_exit_;
  bool redraw_requested_ = false;
  Schedules schedules_;
};

// ---- templates ----

template <class T>
T& World::insert_resource(T value) {
  if (auto* existing = get_resource<T>()) {
    *existing = std::move(value);
    return *existing;
  }
  Erased box = erase_type(std::move(value));
  T& ref = *static_cast<T*>(box.get());
  resource_index_.emplace(typeid(T), resources_.size());
  resources_.emplace_back(typeid(T), std::move(box));
  return ref;
}

template <class T>
T* World::get_resource() {
  auto it = resource_index_.find(typeid(T));
  if (it == resource_index_.end()) return nullptr;
  return static_cast<T*>(resources_[it->second].second.get());
}

template <class T>
T& World::resource() {
  if (auto* r = get_resource<T>()) return *r;
  missing_resource(typeid(T).name());
}

template <class T>
void World::remove_resource() {
  auto it = resource_index_.find(typeid(T));
  if (it == resource_index_.end()) return;
  std::size_t index = it->second;
  auto box = std::move(resources_[index].second);
  resources_.erase(resources_.begin() + static_cast<std::ptrdiff_t>(index));
  resource_index_.clear();
  for (std::size_t i = 0; i < resources_.size(); ++i) resource_index_.emplace(resources_[i].first, i);
  box.reset();  // after the bookkeeping, so a destructor that looks at the world sees it consistent
}

template <class T>
World::Storage<T>& World::storage() {
  if (auto* s = find_storage<T>()) return *s;
  StorageSlot slot{erase_type(Storage<T>{}),
                   [](void* s, std::uint64_t id) { static_cast<Storage<T>*>(s)->erase(id); },
                   [](void* s) { static_cast<Storage<T>*>(s)->clear(); }};
  auto& ref = *static_cast<Storage<T>*>(slot.storage.get());
  storage_index_.emplace(typeid(T), storages_.size());
  storages_.emplace_back(typeid(T), std::move(slot));
  return ref;
}

template <class T>
World::Storage<T>* World::find_storage() {
  auto it = storage_index_.find(typeid(T));
  if (it == storage_index_.end()) return nullptr;
  return static_cast<Storage<T>*>(storages_[it->second].second.storage.get());
}

template <class... Components>
Entity World::spawn(Components... components) {
  Entity e = reserve_entity();
  alive_.insert(e.id);
  (insert(e, std::move(components)), ...);
  return e;
}

template <class Component>
void World::insert(Entity entity, Component component) {
  if (!contains(entity)) return;
  storage<Component>().insert_or_assign(entity.id, std::move(component));
}

template <class Component>
void World::remove(Entity entity) {
  if (auto* s = find_storage<Component>()) s->erase(entity.id);
}

template <class Component>
Component* World::get(Entity entity) {
  auto* s = find_storage<Component>();
  if (!s) return nullptr;
  auto it = s->find(entity.id);
  return it == s->end() ? nullptr : &it->second;
}

template <class First, class... Rest, class F>
void World::each(F&& f) {
  auto* first = find_storage<First>();
  if (!first) return;
  for (auto& [id, component] : *first) {
    auto rest = std::tuple<Rest*...>{get<Rest>(Entity{id})...};
    bool all = std::apply([](auto*... p) { return ((p != nullptr) && ... && true); }, rest);
    if (!all) continue;
    std::apply([&](auto*... p) { f(Entity{id}, component, *p...); }, rest);
  }
}

template <class Component>
std::size_t World::count() {
  auto* s = find_storage<Component>();
  return s ? s->size() : 0;
}

template <class... Components>
Entity Commands::spawn(Components... components) {
  Entity e = world_.reserve_entity();
  add([e, ... cs = std::move(components)](World& w) mutable {
    w.alive_.insert(e.id);
    (w.insert(e, std::move(cs)), ...);
  });
  return e;
}

template <class Component>
void Commands::insert(Entity entity, Component component) {
  add([entity, c = std::move(component)](World& w) mutable { w.insert(entity, std::move(c)); });
}

template <class Component>
void Commands::remove(Entity entity) {
  add([entity](World& w) { w.remove<Component>(entity); });
}

}  // namespace engine
