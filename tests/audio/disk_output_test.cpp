// The click as the sound output really plays it, through SDL's disk driver, which writes what the device
// plays to a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/audio_state.h"
#include "audio/flush.h"
#include "audio/interface_sound_plugin.h"
#include "engine/asset.h"
#include "engine/audio.h"
#include "engine/time.h"
#include "disk_audio.h"
#include "scoped_environment.h"
#include "temp_folder.h"

namespace audio {
namespace {

int peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

std::vector<std::int16_t> click_samples() {
  std::span<const std::uint8_t> wav = embedded_wav(InterfaceSound::InterfaceOpen);
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

std::vector<std::int16_t> read_samples(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Starts the plug-in with the game's settings file holding `settings` (none: no file), asks for the
// launcher's click once and returns what the device played.
std::vector<std::int16_t> play_click(const char* settings) {
  TempFolder folder;
  if (settings) write_text(folder / "QuillmereGame" / "audio.json", settings);
  ScopedEnvironment local_app_data("LOCALAPPDATA", folder.path.string().c_str());
  std::filesystem::path out = folder / "played.raw";
  DiskAudio output(out);
  {
    engine::App app;
    app.add_plugins(engine::TimePlugin{}, engine::AssetPlugin(folder / "assets"),
                    engine::AudioPlugin({22050, 1, 512}), InterfaceSoundPlugin{});
    EXPECT_TRUE(app.world().resource<engine::AudioOutput>().has_device());
    app.update();
    app.world().resource<AudioState>().play(InterfaceSound::InterfaceOpen, 0.4f);
    app.update();
    // The voice despawns when its sound has ended; a muted click never gets one.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do app.update();
    while (app.world().count<Voice>() > 0 && std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(app.world().count<Voice>(), 0u) << "the click never ended";
    // Let the device write for a while whether or not anything played.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settle) {
      app.update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }  // dropping the app closes the device and the file
  return read_samples(out);
}

TEST(DiskOutput, ClickPlaysAtTheDefaultVolumeTimesTheClickVolume) {
  std::vector<std::int16_t> played = play_click(nullptr);
  ASSERT_FALSE(played.empty());
  int source_peak = peak_of(click_samples());
  EXPECT_NEAR(peak_of(played), source_peak * 0.40 * 0.4, 2.0) << "of a source peak of " << source_peak;
  std::size_t sounding = std::count_if(played.begin(), played.end(), [](std::int16_t s) { return s != 0; });
  EXPECT_GT(sounding, 2000u) << "the whole click, not a fragment";
  EXPECT_LE(sounding, 2866u) << "played once";
}

TEST(DiskOutput, ClickFollowsTheGamesVolume) {
  std::vector<std::int16_t> played = play_click(R"({"volume":150,"muted":false})");
  EXPECT_NEAR(peak_of(played), peak_of(click_samples()) * 1.0 * 0.4, 2.0) << "150 is taken as 100";
}

TEST(DiskOutput, MutedGameGivesSilence) {
  std::vector<std::int16_t> played = play_click(R"({"volume":80,"muted":true})");
  ASSERT_GT(played.size(), 2866u) << "the device ran all along";
  EXPECT_EQ(peak_of(played), 0);
}

}  // namespace
}  // namespace audio
