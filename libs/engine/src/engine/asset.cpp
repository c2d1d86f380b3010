/*
 * Reads asset files on one background thread and hands them over on the thread that calls
 * finish_loads. start_load gives the path an id and queues a job, the loader puts the bytes into
 * done, and finish_loads runs the job's finish function, which builds the typed asset. The threads
 * meet in Shared, whose lock guards the queues and maps.
 */
#include "engine/asset.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/log.h"

namespace engine {

std::uint64_t next_asset_id() {
  // Starts at 1 because id 0 means no asset; atomic so that ids stay unique across threads.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  // A stream opens the path in the system's own form (wide characters on Windows).
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  char buffer[16384];
  // The last read usually comes up short and fails, yet its bytes count: a file of 20000 bytes
  // arrives as 16384 and then 3616.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
  if (file.bad()) return std::unexpected(std::string("read error"));
  return bytes;
}
}  // namespace

struct AssetServer::Shared {
  struct Job {
    std::uint64_t id;
    std::string path;
    Finish finish;
  };
  struct Done {
    Job job;
    std::expected<std::vector<std::uint8_t>, std::string> bytes;
  };

  std::filesystem::path folder;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::vector<Done> done;
  std::map<std::uint64_t, LoadState> states;
  std::map<std::string, std::uint64_t> by_path;
  bool stopping = false;
  std::thread loader;

  ~Shared() {
    {
      // Set under the lock, so the loader cannot miss the change between testing its condition and
      // going to sleep.
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_all();
    if (loader.joinable()) loader.join();
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      // Reading without the lock lets start_load and finish_loads go on during slow file access.
      guard.unlock();
      auto bytes = read_file(folder / job.path);
      guard.lock();
      done.push_back(Done{std::move(job), std::move(bytes)});
    }
  }
};

AssetServer::AssetServer(std::filesystem::path folder) : shared_(std::make_unique<Shared>()) {
  shared_->folder = std::move(folder);
}
AssetServer::AssetServer(AssetServer&&) noexcept = default;
AssetServer& AssetServer::operator=(AssetServer&&) noexcept = default;
AssetServer::~AssetServer() = default;

const std::filesystem::path& AssetServer::folder() const { return shared_->folder; }

std::uint64_t AssetServer::start_load(const std::string& path, Finish finish) {
  std::lock_guard guard(shared_->lock);
  // A known path gets its old id in any state, even Failed, and the new finish function is
  // dropped.
  if (auto it = shared_->by_path.find(path); it != shared_->by_path.end()) return it->second;
  std::uint64_t id = next_asset_id();
  shared_->by_path.emplace(path, id);
  shared_->states[id] = LoadState::Loading;
  shared_->jobs.push_back(Shared::Job{id, path, std::move(finish)});
  // The thread starts with the first load. Shared keeps its address when the server is moved, so
  // the raw pointer holds until ~Shared joins the thread.
  if (!shared_->loader.joinable()) shared_->loader = std::thread([s = shared_.get()] { s->run(); });
  shared_->wake.notify_one();
  return id;
}

LoadState AssetServer::load_state(std::uint64_t id) const {
  std::lock_guard guard(shared_->lock);
  auto it = shared_->states.find(id);
  return it == shared_->states.end() ? LoadState::NotLoaded : it->second;
}

void AssetServer::finish_loads(World& world) {
  std::vector<Shared::Done> done;
  {
    // Taking the list out first leaves the lock free while finish runs, so a finish function may
    // itself start a load.
    std::lock_guard guard(shared_->lock);
    done.swap(shared_->done);
  }
  for (auto& [job, bytes] : done) {
    std::expected<void, std::string> stored =
        bytes ? job.finish(world, job.id, std::move(*bytes)) : std::unexpected(bytes.error());
    if (!stored) log_error("cannot load asset " + job.path + ": " + stored.error());
    std::lock_guard guard(shared_->lock);
    // Set after finish, so Loaded means the asset is already in its store.
    shared_->states[job.id] = stored ? LoadState::Loaded : LoadState::Failed;
  }
}

std::filesystem::path default_asset_folder() {
  std::filesystem::path base;
  if (char* path = SDL_GetBasePath()) {
    base = path;
    SDL_free(path);
  }
  return base / "assets";
}

void AssetPlugin::build(App& app) {
  app.insert_resource(AssetServer(folder.empty() ? default_asset_folder() : folder));
  app.add_system(
      Schedule::First, [](World& world) { world.resource<AssetServer>().finish_loads(world); },
      "engine::finish_loads");
}

}  // namespace engine
