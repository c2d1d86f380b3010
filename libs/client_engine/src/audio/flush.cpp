/*
 * Turns queued sound requests into playing voices. flush first brings the playing sinks to the
 * current gain, then counts the voices that have not expired, and last empties the queue against
 * that count, so the places of expired voices are free for new requests at once.
 */
#include "audio/flush.h"

#include "audio/audio_state.h"
#include "engine/audio.h"
#include "engine/time.h"
#include "engine/world.h"

namespace audio {

float master_gain(bool muted, unsigned volume) { return muted ? 0.0f : static_cast<float>(volume) / 100.0f; }

void flush(engine::World& world) {
  AudioState& state = world.resource<AudioState>();
  const float gain = master_gain(state.muted, state.volume);
  const double now = world.resource<engine::RealTime>().elapsed_secs_f64();
  engine::Commands& commands = world.commands();

  world.each<Voice, engine::AudioSink>(
      [gain](engine::Entity, Voice& voice, engine::AudioSink& sink) { sink.set_volume(voice.volume * gain); });

  std::size_t live = 0;
  world.each<Voice>([&](engine::Entity entity, Voice& voice) {
    if (now >= voice.expires_at)
      commands.despawn(entity);
    else
      ++live;
  });

  // A request leaves the queue before the checks, so one that fails them is gone. With 14 live
  // voices and five otherwise startable requests, two start and three are dropped.
  while (!state.requests.empty()) {
    SoundRequest request = std::move(state.requests.front());
    state.requests.pop_front();
    if (gain == 0.0f || live >= voice_limit) continue;
    auto last = state.last_played.find(request.path);
    // A second request for a path in the same flush has a difference of 0 and is skipped; skipping
    // leaves last_played as it is.
    if (last != state.last_played.end() && now - last->second < repeat_interval) continue;

    state.last_played.insert_or_assign(request.path, now);
    auto handle = state.handles.find(request.path);
    if (handle == state.handles.end())
      handle = state.handles
                   .emplace(request.path, world.resource<engine::AssetServer>().load<engine::AudioSource>(request.path))
                   .first;
    // A voice whose file never loads gets no sink, so only expires_at removes it.
    commands.spawn(Voice{now + voice_lifetime, request.volume}, engine::AudioPlayer{handle->second},
                   engine::PlaybackSettings{.mode = engine::PlaybackMode::Despawn, .volume = gain * request.volume});
    ++live;
  }
}

}  // namespace audio
