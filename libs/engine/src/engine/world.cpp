#include "engine/world.h"

#include "engine/log.h"

namespace engine {

World::World() = default;

World::~World() {
  // Entities first (their components may refer to resources such as the audio output), then the
  // resources, newest first, so a resource may rely on the ones inserted before it.
  commands_.queue_.clear();
  for (auto it = storages_.rbegin(); it != storages_.rend(); ++it)
    it->second.clear(it->second.storage.get());
  storages_.clear();
  while (!resources_.empty()) {
    auto box = std::move(resources_.back().second);
    resource_index_.erase(resources_.back().first);
    resources_.pop_back();
    box.reset();
  }
}

void World::missing_resource(const char* type_name) {
  std::fprintf(stderr, "fatal: the world holds no resource of type %s\n", type_name);
  std::abort();
}

void World::despawn(Entity entity) {
  if (alive_.erase(entity.id) == 0) return;
  for (auto& [type, slot] : storages_) slot.erase(slot.storage.get(), entity.id);
}

void Commands::despawn(Entity entity) {
  add([entity](World& w) { w.despawn(entity); });
}

void World::apply_commands() {
  // Commands may queue more commands; those run in the same pass, after the ones already queued.
  while (!commands_.queue_.empty()) {
    auto batch = std::move(commands_.queue_);
    commands_.queue_.clear();
    for (auto& queued : batch) queued.apply(queued.command.get(), *this);
  }
}

void World::run_schedule(Schedule schedule) {
  auto& systems = schedules_.systems(schedule);
  // Index loop: a system may add systems to another schedule, never to its own while it runs.
  for (std::size_t i = 0; i < systems.size(); ++i) {
    SystemResult result = systems[i].run(*this);
    apply_commands();
    System& system = schedules_.systems(schedule)[i];
    if (result) {
      system.last_error.reset();
    } else if (result.error() != system.last_error) {
      system.last_error = result.error();
      log_error((system.name.empty() ? std::string("a system") : "system " + system.name) +
                " failed: " + result.error());
    }
  }
}

}  // namespace engine
