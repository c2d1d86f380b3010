#pragma once
// Assets: typed stores (Assets<T>, a resource per type) addressed by handles, and the asset
// server, which loads files below its asset folder on a background thread. A loaded asset
// reaches its store at the start of a later frame; a failed load is logged and stays failed.
//
// An asset type T loadable from a file provides
//   static std::expected<T, std::string> from_bytes(std::vector<std::uint8_t> bytes);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/app.h"

namespace engine {

template <class T>
struct Handle {
  std::uint64_t id = 0;  // 0: no asset
  friend auto operator<=>(const Handle&, const Handle&) = default;
};

std::uint64_t next_asset_id();

template <class T>
class Assets {
 public:
  Handle<T> add(T asset) {
    Handle<T> handle{next_asset_id()};
    items_.insert_or_assign(handle.id, std::move(asset));
    return handle;
  }
  void insert(Handle<T> handle, T asset) { items_.insert_or_assign(handle.id, std::move(asset)); }
  T* get(Handle<T> handle) {
    auto it = items_.find(handle.id);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool contains(Handle<T> handle) const { return items_.contains(handle.id); }
  std::size_t size() const { return items_.size(); }

 private:
  std::map<std::uint64_t, T> items_;
};

enum class LoadState { NotLoaded, Loading, Loaded, Failed };

class AssetServer {
 public:
  explicit AssetServer(std::filesystem::path folder);
  AssetServer(AssetServer&&) noexcept;
  AssetServer& operator=(AssetServer&&) noexcept;
  ~AssetServer();  // waits for the load in progress, drops the rest

  // Returns at once; the same path always gives the same handle and is read only once.
  template <class T>
  Handle<T> load(const std::string& path) {
    return Handle<T>{start_load(path, [](World& world, std::uint64_t id,
                                         std::vector<std::uint8_t> bytes) -> std::expected<void, std::string> {
      auto asset = T::from_bytes(std::move(bytes));
      if (!asset) return std::unexpected(asset.error());
      auto* store = world.get_resource<Assets<T>>();
      if (!store) store = &world.insert_resource(Assets<T>{});
      store->insert(Handle<T>{id}, std::move(*asset));
      return {};
    })};
  }

  template <class T>
  LoadState load_state(Handle<T> handle) const {
    return load_state(handle.id);
  }
  LoadState load_state(std::uint64_t id) const;
  const std::filesystem::path& folder() const;

  // Moves finished loads into their stores (First schedule).
  void finish_loads(World& world);

  using Finish = std::function<std::expected<void, std::string>(World&, std::uint64_t,
                                                                std::vector<std::uint8_t>)>;

 private:
  struct Shared;
  std::uint64_t start_load(const std::string& path, Finish finish);
  std::unique_ptr<Shared> shared_;
};

// The asset folder defaults to "assets" beside the executable.
struct AssetPlugin : Plugin {
  explicit AssetPlugin(std::filesystem::path folder = {}) : folder(std::move(folder)) {}
  std::filesystem::path folder;
  void build(App& app) override;
};

std::filesystem::path default_asset_folder();

}  // namespace engine
