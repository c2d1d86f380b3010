/*
 * Loads sound files through an AssetServer on a scratch folder and checks the resulting state,
 * stored bytes, handles and log messages. Loading goes on while the app runs frames, so the tests
 * call wait_for_load to keep updating until the state is settled. The last test uses an Assets
 * store alone, without server or app.
 */
#include "engine/asset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "engine/audio.h"
#include "scratch.h"
#include "wav_fixture.h"

namespace {

using engine::AudioSource;
using engine::LoadState;

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // test asks for it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs frames until the asset leaves the Loading state, for 60 seconds at most. On timeout it
// returns Loading, so the caller's comparison fails instead of the test hanging.
LoadState wait_for_load(engine::App& app, engine::Handle<AudioSource> handle) {
  auto& server = app.world().resource<engine::AssetServer>();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.load_state(handle) == LoadState::Loading && std::chrono::steady_clock::now() < give_up)
    app.update();
  return server.load_state(handle);
}

TEST(AssetServer, LoadsFromItsFolderInTheBackgroundAndReusesTheHandle) {
  auto folder = scratch_folder();
  auto wav = wav_fixture::wav({1, 2, 3});
  write_file(folder / "audio/sfx/click.wav", wav);
  engine::App app;
  app.add_plugins(engine::AssetPlugin(folder));
  auto& server = app.world().resource<engine::AssetServer>();

  auto handle = server.load<AudioSource>("audio/sfx/click.wav");
  // Asked for again before any frame has run, so the handle must be shared from the request on,
  // not only once loaded.
  EXPECT_EQ(server.load<AudioSource>("audio/sfx/click.wav"), handle);
  EXPECT_EQ(wait_for_load(app, handle), LoadState::Loaded);
  auto* source = app.world().resource<engine::Assets<AudioSource>>().get(handle);
  ASSERT_NE(source, nullptr);
  // The source keeps the whole file, header included, rather than decoded samples.
  EXPECT_EQ(source->bytes, wav);
}

TEST(AssetServer, MissingOrBrokenFilesFailAndAreLogged) {
  auto folder = scratch_folder();
  write_file(folder / "broken.wav", {'R', 'I', 'F', 'F'});
  struct Case {
    const char* path;
    const char* logged;
  };
  for (const Case& c : {Case{"missing.wav", "cannot load asset missing.wav: No such file"},
                        Case{"broken.wav", "cannot load asset broken.wav: not a RIFF/WAVE file"}}) {
    // A fresh app for each case, so neither log nor store can hold anything from the case before.
    engine::App app;
    app.add_plugins(engine::AssetPlugin(folder));
    auto handle = app.world().resource<engine::AssetServer>().load<AudioSource>(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wait_for_load(app, handle), LoadState::Failed) << c.path;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    auto* store = app.world().get_resource<engine::Assets<AudioSource>>();
    // Both outcomes are fine: the store may not exist when nothing was ever loaded, but a failed
    // handle must not be in it.
    EXPECT_TRUE(store == nullptr || !store->contains(handle));
  }
}

TEST(AssetServer, ReplacingTheServerWhileItLoadsIsSafe) {
  auto folder = scratch_folder();
  write_file(folder / "a.wav", wav_fixture::wav({1}));
  engine::App app;
  app.add_plugins(engine::AssetPlugin(folder));
  app.world().resource<engine::AssetServer>().load<AudioSource>("a.wav");
  // Adding the plugin again replaces the server while its first load may still be under way. The
  // new server must then load the same file by itself.
  app.add_plugins(engine::AssetPlugin(folder));
  auto handle = app.world().resource<engine::AssetServer>().load<AudioSource>("a.wav");
  EXPECT_EQ(wait_for_load(app, handle), LoadState::Loaded);
}

TEST(Assets, AddedAssetsGetDistinctHandles) {
  engine::Assets<AudioSource> store;
  auto a = store.add({{1}});
  auto b = store.add({{2}});
  EXPECT_NE(a, b);
  EXPECT_EQ(store.get(a)->bytes, std::vector<std::uint8_t>{1});
  // A default-made handle refers to no asset, and looking it up gives null.
  EXPECT_EQ(store.get(engine::Handle<AudioSource>{}), nullptr);
}

}  // namespace
