/*
 * Maps the two built-in sounds to their WAV bytes and all others to an empty span.
 */
#include "audio/interface_sound.h"

// Generated at build time from the click generator's output.
namespace engine::embedded {
// A const at namespace scope is local to its file unless declared extern; the size is separate
// because the array's bound is not known here.
extern const std::uint8_t interface_open_wav[];
extern const std::size_t interface_open_wav_size;
extern const std::uint8_t interface_close_wav[];
extern const std::size_t interface_close_wav_size;
}  // namespace engine::embedded

namespace audio {

std::span<const std::uint8_t> embedded_wav(InterfaceSound sound) {
  switch (sound) {
    case InterfaceSound::InterfaceOpen:
      return {engine::embedded::interface_open_wav, engine::embedded::interface_open_wav_size};
    case InterfaceSound::InterfaceClose:
      return {engine::embedded::interface_close_wav, engine::embedded::interface_close_wav_size};
    default:
      return {};
  }
}

}  // namespace audio
