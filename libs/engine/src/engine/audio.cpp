/*
 * Plays AudioSource assets through an SDL device, or mixes them unheard when there is none.
 * play_audio clears away voices that have ended, then gives each AudioPlayer with a loaded,
 * decodable source a voice in the mixer and an AudioSink. Sink and mixer share a VoiceControl: a
 * sink sets stopped on it when destroyed, which is how removing the component or entity ends a
 * sound.
 */
#include "engine/audio.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>

#include "engine/log.h"
#include "engine/wav.h"

namespace engine {

// Decodes only to refuse bad files at load time; the result is thrown away and the bytes are
// decoded again at the first play.
std::expected<AudioSource, std::string> AudioSource::from_bytes(std::vector<std::uint8_t> bytes) {
  if (auto pcm = decode_wav(bytes); !pcm) return std::unexpected(pcm.error());
  return AudioSource{std::move(bytes)};
}

AudioSink& AudioSink::operator=(AudioSink&& other) noexcept {
  if (this != &other) {
    // The voice held so far must be stopped before its control is let go; the moved-from sink is
    // left without one and stops nothing.
    if (control_) control_->stopped = true;
    control_ = std::move(other.control_);
  }
  return *this;
}

AudioSink::~AudioSink() {
  if (control_) control_->stopped = true;
}

// Held by pointer, so SDL's userdata stays valid when AudioOutput is moved.
struct AudioOutput::Device {
  SDL_AudioDeviceID id = 0;
  std::unique_ptr<Mixer> mixer;
  std::map<std::uint64_t, std::expected<std::shared_ptr<const Pcm>, std::string>> decoded;
  std::chrono::steady_clock::time_point silent_clock = std::chrono::steady_clock::now();
  std::vector<std::int16_t> scratch;

  ~Device() {
    // With id 0 the constructor has left no audio subsystem running, so there is nothing to undo.
    if (!id) return;
    SDL_CloseAudioDevice(id);  // waits for the callback to return
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  static void fill(void* user, Uint8* stream, int length) {
    auto* device = static_cast<Device*>(user);
    // length is in bytes: 4096 of them are 2048 samples, counted over all channels.
    device->mixer->mix({reinterpret_cast<std::int16_t*>(stream),
                        static_cast<std::size_t>(length) / sizeof(std::int16_t)});
  }
};

AudioOutput::AudioOutput(AudioOutputSettings settings) : device_(std::make_unique<Device>()) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    log_warn(std::string("no audio output, sounds stay silent: ") + SDL_GetError());
  } else {
    SDL_AudioSpec want{}, have{};
    want.freq = settings.sample_rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(settings.channels);
    want.samples = static_cast<Uint16>(settings.buffer_frames);
    want.callback = Device::fill;
    want.userdata = device_.get();
    // Only the rate may differ from want; SDL converts the rest, so fill can rely on 16-bit
    // samples and the wanted channel count.
    device_->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device_->id == 0) {
      log_warn(std::string("no audio device, sounds stay silent: ") + SDL_GetError());
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    } else {
      settings.sample_rate = have.freq;  // the mixer resamples to whatever the device runs at
    }
  }
  // The device opens paused, so fill cannot run before the mixer exists.
  device_->mixer = std::make_unique<Mixer>(settings.sample_rate, settings.channels);
  if (device_->id) SDL_PauseAudioDevice(device_->id, 0);
}

AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&&) noexcept = default;

AudioOutput::~AudioOutput() = default;

bool AudioOutput::has_device() const { return device_->id != 0; }

Mixer& AudioOutput::mixer() { return *device_->mixer; }

// Lets sounds end in time without a device by mixing the elapsed frames into a scratch buffer. At
// 48000 frames a second, 0.0167 seconds give 801 frames, and the leftover 0.6 stays on the clock
// for the next call.
void AudioOutput::run_silently() {
  if (has_device()) return;
  auto now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - device_->silent_clock).count();
  auto frames = static_cast<std::size_t>(seconds * device_->mixer->sample_rate());
  if (frames == 0) return;
  // Advance the clock by the frames mixed, so rounding never loses time.
  device_->silent_clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / device_->mixer->sample_rate()));
  // After a stall of 3 seconds the clock has moved on by all of it, and the frames beyond one
  // second are dropped, not made up later.
  frames = std::min<std::size_t>(frames, device_->mixer->sample_rate());  // at most a second
  auto channels = static_cast<std::size_t>(device_->mixer->channels());
  while (frames > 0) {
    std::size_t chunk = std::min<std::size_t>(frames, 4096);
    device_->scratch.resize(chunk * channels);
    device_->mixer->mix(device_->scratch);
    frames -= chunk;
  }
}

std::expected<std::shared_ptr<const Pcm>, std::string> AudioOutput::decoded(
    Handle<AudioSource> handle, const AudioSource& source) {
  auto it = device_->decoded.find(handle.id);
  // Failures are kept too, so a bad sound is logged once and not on every frame.
  if (it == device_->decoded.end()) {
    auto pcm = decode_wav(source.bytes);
    std::expected<std::shared_ptr<const Pcm>, std::string> entry =
        pcm ? std::expected<std::shared_ptr<const Pcm>, std::string>(
                  std::make_shared<const Pcm>(std::move(*pcm)))
            : std::unexpected(pcm.error());
    if (!entry) log_error("cannot play sound: " + entry.error());
    it = device_->decoded.emplace(handle.id, std::move(entry)).first;
  }
  return it->second;
}

void play_audio(World& world) {
  auto* output = world.get_resource<AudioOutput>();
  if (!output) return;
  // Runs first, so that voices ending now are already seen as empty below.
  output->run_silently();

  std::vector<std::pair<Entity, PlaybackMode>> ended;
  world.each<AudioSink>([&](Entity e, AudioSink& sink) {
    if (!sink.empty()) return;
    auto* settings = world.get<PlaybackSettings>(e);
    PlaybackMode mode = settings ? settings->mode : PlaybackMode::Once;
    if (mode == PlaybackMode::Despawn || mode == PlaybackMode::Remove) ended.emplace_back(e, mode);
  });
  for (auto [e, mode] : ended) {
    if (mode == PlaybackMode::Despawn) {
      world.despawn(e);
    } else {
      // AudioPlayer has to go with the sink, or the loop below would start the sound again.
      world.remove<AudioPlayer>(e);
      world.remove<PlaybackSettings>(e);
      world.remove<AudioSink>(e);
    }
  }

  auto* sources = world.get_resource<Assets<AudioSource>>();
  if (!sources) return;
  std::vector<std::pair<Entity, AudioSink>> started;
  world.each<AudioPlayer>([&](Entity e, AudioPlayer& player) {
    // A sound that ended in mode Once keeps its sink, and this stops it from starting anew.
    if (world.has<AudioSink>(e)) return;
    AudioSource* source = sources->get(player.source);
    if (!source) return;  // not loaded (yet)
    auto pcm = output->decoded(player.source, *source);
    if (!pcm) return;  // stays silent
    auto* found = world.get<PlaybackSettings>(e);
    PlaybackSettings settings = found ? *found : PlaybackSettings{};
    auto control = std::make_shared<VoiceControl>();
    control->volume = settings.volume;
    control->paused = settings.paused;
    output->mixer().play(VoiceStart{*pcm, control, settings.speed,
                                    settings.mode == PlaybackMode::Loop});
    started.emplace_back(e, AudioSink(control));
  });
  // Added only after the walk, which would otherwise have its entities changed under it; the same
  // holds for ended above.
  for (auto& [e, sink] : started) world.insert(e, std::move(sink));
}

void AudioPlugin::build(App& app) {
  if (!app.world().contains_resource<Assets<AudioSource>>()) app.insert_resource(Assets<AudioSource>{});
  app.insert_resource(AudioOutput(output));
  app.add_system(Schedule::Last, play_audio, "engine::play_audio");
}

}  // namespace engine
