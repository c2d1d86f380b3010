#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace audio {

// The game's own sound settings, read once at start and never written.
struct Settings {
  std::uint8_t volume = 40;  // percent
  bool muted = false;
};

// `QuillmereGame/audio.json` below LOCALAPPDATA, or below the relative folder `.local` when it is unset.
std::filesystem::path audio_settings_path();

// Strict: either {"volume": 0–255, "muted": bool} in any key order, both required, no key twice, other
// keys skipped; or the array [volume, muted]. Nothing but white space may follow. The failure text is
// for debugging only.
std::expected<Settings, std::string> deserialize_settings(std::string_view document);

// The file's settings with the volume capped at 100, or the defaults when the file is missing, unreadable
// or invalid.
Settings load_settings(const std::filesystem::path& path);

}  // namespace audio
