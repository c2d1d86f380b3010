/*
 * Drives flush() against a hand-built world and checks which queued requests become Voice
 * entities, how loud they are and when they go away. FlushWorld holds the resources, play() fills
 * the queue, and flush_at() sets the clock, flushes and counts the voices. Since time moves only
 * when a test sets it, limits such as an expiry can be hit exactly. The last test goes through
 * InterfaceSoundPlugin in an App instead.
 */
#include "audio/flush.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "audio/audio_state.h"
#include "audio/interface_sound_plugin.h"
#include "engine/asset.h"
#include "engine/audio.h"
#include "engine/time.h"
#include "engine/world.h"

namespace audio {
namespace {

// A world with what flush works on; the real-time clock is set by hand.
struct FlushWorld {
  engine::World world;

  explicit FlushWorld(std::uint8_t volume = 40, bool muted = false) {
    world.insert_resource(engine::RealTime{});
    world.insert_resource(engine::AssetServer(std::filesystem::temp_directory_path() / "quillmere-no-assets"));
    AudioState state;
    state.volume = volume;
    state.muted = muted;
    world.insert_resource(std::move(state));
    embedded_interface_sounds(world);
  }

  AudioState& state() { return world.resource<AudioState>(); }

  // One frame's flush at real time `now`; returns the number of voices after it.
  std::size_t flush_at(double now) {
    world.resource<engine::RealTime>().elapsed = now;
    flush(world);
    // No App runs here to apply queued commands between systems, so this must happen by hand
    // before the voices are counted.
    world.apply_commands();
    return world.count<Voice>();
  }

  void play(std::string_view path, float volume = 0.4f) { queue_sound(state(), path, volume); }

  // Stands in for the engine's player having started: a voice with a sink.
  std::shared_ptr<engine::VoiceControl> give_sink(engine::Entity entity) {
    // The sink shares this control block, so a test can read from it the volume that flush sets
    // through the sink.
    auto control = std::make_shared<engine::VoiceControl>();
    world.insert(entity, engine::AudioSink(control));
    return control;
  }
};

const std::string click(interface_sound_path(InterfaceSound::InterfaceOpen));

// The first voice starts at 1.0, so a repeat at 1.05 is refused and one at 1.1 is played. As
// doubles, 1.1 - 1.0 is slightly more than 0.1, so the case does not depend on whether the limit
// itself is included.
TEST(Flush, RepeatOfOnePathNeedsATenthOfASecond) {
  struct Case {
    const char* name;
    double second_at;
    std::size_t voices;
  } cases[] = {{"same frame", 1.0, 1}, {"0.05 s later", 1.05, 1}, {"0.1 s later", 1.1, 2}, {"0.5 s later", 1.5, 2}};
  for (const Case& c : cases) {
    FlushWorld w;
    w.play(click);
    // Only this case puts both requests in one queue; its second flush then finds the queue empty.
    if (c.second_at == 1.0) w.play(click);
    w.flush_at(1.0);
    if (c.second_at != 1.0) w.play(click);
    EXPECT_EQ(w.flush_at(c.second_at), c.voices) << c.name;
    // A refused repeat is discarded, not kept for a later frame.
    EXPECT_TRUE(w.state().requests.empty());
  }
}

TEST(Flush, AtMostSixteenLiveVoices) {
  FlushWorld w;
  for (int i = 0; i < 14; ++i) w.play("audio/sfx/n" + std::to_string(i) + ".wav");
  ASSERT_EQ(w.flush_at(1.0), 14u);
  // 14 voices are alive, so m0 and m1 take the last two places and m2 to m4 are dropped.
  for (int i = 0; i < 5; ++i) w.play("audio/sfx/m" + std::to_string(i) + ".wav");
  EXPECT_EQ(w.flush_at(1.0), 16u);
  EXPECT_EQ(w.state().last_played.size(), 16u) << "dropped requests leave no trace";
  EXPECT_FALSE(w.state().last_played.contains("audio/sfx/m2.wav"));
}

TEST(Flush, MutedOrSilentNeverPlaysAndLeavesNoTrace) {
  for (auto [volume, muted] : {std::pair<std::uint8_t, bool>{40, true}, {0, false}}) {
    FlushWorld w(volume, muted);
    w.play(click);
    EXPECT_EQ(w.flush_at(1.0), 0u);
    EXPECT_TRUE(w.state().last_played.empty());
    EXPECT_TRUE(w.state().requests.empty());
  }
}

TEST(Flush, ClickAtDefaultVolumePlaysAtPointSixteenFromItsBuiltInSound) {
  FlushWorld w;
  w.play(click, 0.4f);
  ASSERT_EQ(w.flush_at(2.0), 1u);
  w.world.each<Voice, engine::PlaybackSettings, engine::AudioPlayer>(
      [&](engine::Entity, Voice& voice, engine::PlaybackSettings& settings, engine::AudioPlayer& player) {
        // Request volume times master volume in percent: 0.4 * 40 / 100 = 0.16.
        EXPECT_FLOAT_EQ(settings.volume, 0.16f);
        EXPECT_EQ(settings.mode, engine::PlaybackMode::Despawn);
        EXPECT_EQ(settings.speed, 1.0f);
        EXPECT_FALSE(settings.paused);
        // Started at 2.0 and kept for 8 seconds.
        EXPECT_DOUBLE_EQ(voice.expires_at, 10.0);
        EXPECT_FLOAT_EQ(voice.volume, 0.4f);
        EXPECT_EQ(player.source, w.state().handles.at(click)) << "the built-in sound, not a file";
      });
  EXPECT_EQ(w.state().last_played.at(click), 2.0);
}

TEST(Flush, VoicesExpireAfterEightSecondsAndSinksFollowTheGain) {
  FlushWorld w(50);
  w.play(click, 0.5f);
  ASSERT_EQ(w.flush_at(1.0), 1u);
  engine::Entity voice;
  w.world.each<Voice>([&](engine::Entity e, Voice&) { voice = e; });
  auto sink = w.give_sink(voice);

  w.state().volume = 100;
  EXPECT_EQ(w.flush_at(8.99), 1u) << "an empty queue still updates the playing voices";
  // The gain is recomputed from the voice's own volume: 0.5 * 100 / 100 = 0.5, although it started
  // at 0.25.
  EXPECT_FLOAT_EQ(sink->volume.load(), 0.5f);
  w.state().muted = true;
  EXPECT_EQ(w.flush_at(8.999), 1u);
  EXPECT_FLOAT_EQ(sink->volume.load(), 0.0f);
  EXPECT_EQ(w.flush_at(9.0), 0u) << "removed at exactly its expiry";
}

TEST(Flush, ExpiredVoicesFreeTheirPlaceBeforeRequestsStart) {
  FlushWorld w;
  for (int i = 0; i < 16; ++i) w.play("audio/sfx/n" + std::to_string(i) + ".wav");
  ASSERT_EQ(w.flush_at(0.0), 16u);
  w.play(click);
  // All 16 voices expire at 8.0. If requests were handled first, the click would find no free
  // place and the count would be 0.
  EXPECT_EQ(w.flush_at(8.0), 1u);
}

TEST(Flush, MissingFileIsLoadedOnceAndItsVoicesStillCount) {
  FlushWorld w;
  const std::string missing = "audio/sfx/item-drop.wav";
  w.play(missing);
  ASSERT_EQ(w.flush_at(1.0), 1u);
  auto handle = w.state().handles.at(missing);
  w.play(missing);
  EXPECT_EQ(w.flush_at(1.2), 2u);
  EXPECT_EQ(w.state().handles.at(missing), handle);
  // The two built-in sounds plus the missing file, which keeps its one handle for both voices.
  EXPECT_EQ(w.state().handles.size(), 3u);
}

TEST(InterfaceSoundPlugin, RegistersTheTwoBuiltInSoundsAndKeepsAGivenState) {
  engine::App app;
  AudioState given;
  given.volume = 77;
  app.insert_resource(std::move(given));
  app.add_plugins(InterfaceSoundPlugin{});
  // Startup is run directly, so no frame loop is needed to get the sounds registered.
  app.world().run_schedule(engine::Schedule::Startup);
  AudioState& state = app.world().resource<AudioState>();
  EXPECT_EQ(state.volume, 77);
  ASSERT_EQ(state.handles.size(), 2u);
  auto& sources = app.world().resource<engine::Assets<engine::AudioSource>>();
  for (InterfaceSound sound : embedded_sounds) {
    engine::AudioSource* source = sources.get(state.handles.at(std::string(interface_sound_path(sound))));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->bytes.size(), 5776u);
  }
}

}  // namespace
}  // namespace audio
