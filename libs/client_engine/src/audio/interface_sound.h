#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace audio {

enum class InterfaceSound : std::uint8_t {
#define INTERFACE_SOUND(variant, stem) variant,
#include "audio/interface_sounds.def"
#undef INTERFACE_SOUND
};

inline constexpr std::array<std::string_view, 45> interface_sound_paths = {
#define INTERFACE_SOUND(variant, stem) "audio/sfx/" stem ".wav",
#include "audio/interface_sounds.def"
#undef INTERFACE_SOUND
};

constexpr std::string_view interface_sound_path(InterfaceSound sound) {
  return interface_sound_paths[static_cast<std::size_t>(sound)];
}

// The two sounds built into the program as complete WAV files, in the order they are registered.
inline constexpr std::array<InterfaceSound, 2> embedded_sounds = {InterfaceSound::InterfaceOpen,
                                                                  InterfaceSound::InterfaceClose};

// The built-in WAV bytes of InterfaceOpen or InterfaceClose; empty for every other sound.
std::span<const std::uint8_t> embedded_wav(InterfaceSound sound);

}  // namespace audio
