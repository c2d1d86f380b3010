#include "audio/interface_sound.h"

// Generated at build time from the click generator's output.
namespace audio::embedded {
extern const std::uint8_t interface_open_wav[];
extern const std::size_t interface_open_wav_size;
extern const std::uint8_t interface_close_wav[];
extern const std::size_t interface_close_wav_size;
}  // namespace audio::embedded

namespace audio {

std::span<const std::uint8_t> embedded_wav(InterfaceSound sound) {
  switch (sound) {
    case InterfaceSound::InterfaceOpen:
      return {embedded::interface_open_wav, embedded::interface_open_wav_size};
    case InterfaceSound::InterfaceClose:
      return {embedded::interface_close_wav, embedded::interface_close_wav_size};
    default:
      return {};
  }
}

}  // namespace audio
