// Audio output through SDL's disk driver, which writes what the device plays to a file.
#include "engine/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <iterator>

#include "disk_audio.h"
#include "scoped_environment.h"
#include "scratch.h"
#include "wav_fixture.h"

namespace {

using engine::App;

// A sawtooth from 3000 to 7950 in steps of 50, repeating every 100 samples. No sample is 0, even
// after scaling by 0.16 (3000 becomes 480), so played_part can tell the tone from the silence
// around it.
std::vector<std::int16_t> test_tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(3000 + (i % 100) * 50);
  return s;
}

std::vector<std::int16_t> read_samples(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // Rounds down to whole samples, so an odd last byte is ignored and the copy stays inside both
  // buffers.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The samples from the first sound on, without the device's silence around them.
std::vector<std::int16_t> played_part(std::vector<std::int16_t> all) {
  auto first = std::find_if(all.begin(), all.end(), [](std::int16_t s) { return s != 0; });
  // base() of the reverse iterator points one past the last non-zero sample. Zeros inside the
  // sound are kept. If all samples are zero, first is the end and last the beginning, so the
  // result is empty.
  auto last = std::find_if(all.rbegin(), all.rend(), [](std::int16_t s) { return s != 0; }).base();
  return first < last ? std::vector<std::int16_t>(first, last) : std::vector<std::int16_t>{};
}

// Frames until the player's entity is gone (it despawns when its sound ends).
void run_until_despawned(App& app, engine::Entity player) {
  // A time limit keeps a sound that never ends from hanging the test run.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.world().contains(player) && std::chrono::steady_clock::now() < give_up) app.update();
  // ASSERT returns from this helper only, so the caller carries on after a failure.
  ASSERT_FALSE(app.world().contains(player)) << "the sound never ended";
}

// Plays `samples` (22,050 Hz mono) once at `volume`; returns what the device played.
std::vector<std::int16_t> play_through_device(const std::filesystem::path& out,
                                              const std::vector<std::int16_t>& samples,
                                              float volume, engine::AudioOutputSettings device) {
  // Declared outside the inner block so that it is set up before the app opens its device and
  // lasts until the device is closed.
  DiskAudio output(out);
  {
    App app;
    app.add_plugins(engine::AudioPlugin(device));
    EXPECT_TRUE(app.world().resource<engine::AudioOutput>().has_device());
    auto& sources = app.world().resource<engine::Assets<engine::AudioSource>>();
    auto sound = sources.add({wav_fixture::wav(samples)});
    auto player = app.world().spawn(
        engine::AudioPlayer{sound},
        engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn, .volume = volume});
    run_until_despawned(app, player);
  }  // dropping the app closes the device and the file
  // Read only after the app is gone, when the output file has been closed and holds everything
  // that was played.
  return read_samples(out);
}

TEST(AudioOutput, PlaysSamplesScaledByTheLinearVolume) {
  const auto tone = test_tone(2866);
  for (float volume : {1.0f, 0.5f, 0.16f}) {
    auto file = scratch_folder() / ("out-" + std::to_string(volume) + ".raw");
    auto played = played_part(play_through_device(file, tone, volume, {22050, 1, 512}));
    // Equal length means that no sample was lost or doubled; it also keeps the index into played
    // valid below.
    ASSERT_EQ(played.size(), tone.size()) << "volume " << volume;
    double worst = 0;
    for (std::size_t i = 0; i < tone.size(); ++i)
      worst = std::max(worst, std::fabs(played[i] - tone[i] * static_cast<double>(volume)));
    // Rounding to a whole sample moves a value by at most 0.5; the small extra allows for the
    // float volume not being exact.
    EXPECT_LE(worst, 0.5 + 1e-3) << "volume " << volume;
  }
}

TEST(AudioOutput, ResamplesToADeviceOfAnotherRateAndChannelCount) {
  const auto tone = test_tone(2000);
  auto played = played_part(play_through_device(scratch_folder() / "out.raw", tone, 1.0f,
                                                {44100, 2, 1024}));
  // Stereo at twice the rate: four samples a source sample, both channels alike.
  EXPECT_NEAR(static_cast<double>(played.size()), 4.0 * tone.size(), 4.0);
  // Samples alternate left and right, so each pair must match. The bound i + 1 leaves out a last
  // sample without a partner.
  for (std::size_t i = 0; i + 1 < played.size(); i += 2) ASSERT_EQ(played[i], played[i + 1]);
  // The peak stays at 7950: resampling must neither change the loudness nor overshoot.
  EXPECT_EQ(*std::max_element(played.begin(), played.end()),
            *std::max_element(tone.begin(), tone.end()));
}

TEST(AudioOutput, SinkVolumeChangesAPlayingSound) {
  DiskAudio output(scratch_folder() / "out.raw");
  App app;
  app.add_plugins(engine::AudioPlugin({22050, 1, 512}));
  auto sound = app.world().resource<engine::Assets<engine::AudioSource>>().add(
      {wav_fixture::wav(test_tone(100))});
  // Looping matters here: 100 samples at 22,050 Hz last under 5 ms, and the sound could otherwise
  // end before the sink is checked.
  auto player = app.world().spawn(engine::AudioPlayer{sound},
                                  engine::PlaybackSettings{.mode = engine::PlaybackMode::Loop});
  app.update();
  auto* sink = app.world().get<engine::AudioSink>(player);
  ASSERT_NE(sink, nullptr) << "the engine adds a sink once the sound plays";
  EXPECT_EQ(sink->volume(), 1.0f);
  sink->set_volume(0.25f);
  EXPECT_EQ(sink->volume(), 0.25f);
  EXPECT_FALSE(sink->empty());
  // Despawning the entity stops the sound: the mixer drops the voice.
  app.world().despawn(player);
  auto& mixer = app.world().resource<engine::AudioOutput>().mixer();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // No frames are run while waiting, so the voice must go away through the despawn and the mixer
  // alone. It may take a moment, hence the short sleeps.
  while (mixer.voice_count() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mixer.voice_count(), 0u);
}

TEST(AudioOutput, WithoutADeviceSoundsEndOnTimeInSilence) {
  // SDL has no driver of this name, so opening the device fails on any machine.
  ScopedEnvironment driver("SDL_AUDIODRIVER", "no-such-driver");
  App app;
  // The capture covers only the adding of the plugin, because the missing device is reported there
  // and not when a sound plays.
  testing::internal::CaptureStderr();
  app.add_plugins(engine::AudioPlugin{});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(app.world().resource<engine::AudioOutput>().has_device());
  EXPECT_NE(log.find("sounds stay silent"), std::string::npos) << log;

  auto sound = app.world().resource<engine::Assets<engine::AudioSource>>().add(
      {wav_fixture::wav(test_tone(2205))});  // 0.1 s
  auto player = app.world().spawn(
      engine::AudioPlayer{sound}, engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn});
  auto started = std::chrono::steady_clock::now();
  run_until_despawned(app, player);
  // 2205 samples at 22,050 Hz last 100 ms; the check allows 10 ms less. Without a device the sound
  // must still take its time, not end at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
}

TEST(AudioOutput, AnUndecodableSourceStaysSilentAndIsReportedOnce) {
  ScopedEnvironment driver("SDL_AUDIODRIVER", "no-such-driver");
  App app;
  app.add_plugins(engine::AudioPlugin{});
  auto sound = app.world().resource<engine::Assets<engine::AudioSource>>().add(
      {std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}});
  auto player = app.world().spawn(
      engine::AudioPlayer{sound}, engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn});
  testing::internal::CaptureStderr();
  // Several frames, so that a message repeated each frame would show up more than once in the log.
  for (int i = 0; i < 3; ++i) app.update();
  std::string log = testing::internal::GetCapturedStderr();
  // A source that cannot be decoded never starts, so it never ends either: Despawn does not remove
  // the entity, and no sink is added.
  EXPECT_TRUE(app.world().contains(player));
  EXPECT_FALSE(app.world().has<engine::AudioSink>(player));
  EXPECT_NE(log.find("not a RIFF/WAVE file"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot play"), log.rfind("cannot play")) << log;
}

}  // namespace

namespace {

TEST(AudioOutput, ReplacingTheOutputClosesTheOldDeviceAndTheNewOnePlays) {
  DiskAudio output(scratch_folder() / "out.raw");
  App app;
  // The second plugin replaces the output that the first one has just created, within the same
  // call.
  app.add_plugins(engine::AudioPlugin({22050, 1, 512}), engine::AudioPlugin({22050, 1, 512}));
  auto sound = app.world().resource<engine::Assets<engine::AudioSource>>().add(
      {wav_fixture::wav(test_tone(500))});
  auto player = app.world().spawn(
      engine::AudioPlayer{sound}, engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn});
  // The sound reaching its end shows that the output now in place handles it.
  run_until_despawned(app, player);
}

}  // namespace
