#pragma once
// Screenshots of the primary window. Spawn an entity with a Screenshot; at the end of that frame
// the engine reads back the frame it presents, hands it to the handler and despawns the entity.
//
//   world.commands().spawn(engine::Screenshot{engine::save_to_disk("shots/window.png")});

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace engine {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

using ScreenshotHandler = std::function<void(const Image&)>;

struct Screenshot {
  ScreenshotHandler on_captured;
};

// A handler that writes the image as PNG; a failure is logged and nothing else happens.
ScreenshotHandler save_to_disk(std::filesystem::path path);

std::expected<void, std::string> write_png(const Image& image, const std::filesystem::path& path);

}  // namespace engine
