#pragma once

#include <cstddef>

namespace engine {
class World;
}

namespace audio {

inline constexpr std::size_t voice_limit = 16;
inline constexpr double repeat_interval = 0.1;  // seconds between two starts of the same path
inline constexpr double voice_lifetime = 8.0;   // seconds

// A playing interface sound: removed at `expires_at` (real-time seconds) if it has not ended by then.
struct Voice {
  double expires_at = 0.0;
  float volume = 1.0f;  // the request's volume, before the master gain
};

// 0 when muted, else the game's volume as a fraction.
float master_gain(bool muted, unsigned volume);

// Post-update: re-applies the master gain to playing voices, removes expired ones and starts the queued
// requests under the voice and repeat limits. A request that cannot start now is dropped, never kept.
void flush(engine::World& world);

}  // namespace audio
