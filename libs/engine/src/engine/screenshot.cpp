/*
 * Encodes an image as a PNG file through stb_image_write. write_png returns failures to its
 * caller; the handler from save_to_disk returns nothing, so it logs the outcome instead.
 */
#include "engine/screenshot.h"

#include <stb_image_write.h>

#include "engine/log.h"

namespace engine {

std::expected<void, std::string> write_png(const Image& image, const std::filesystem::path& path) {
  // The cast widens the product before it can overflow int; 1920 by 1080 needs 8294400 bytes. With
  // a shorter buffer stb would read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected("screenshot has no pixels");
  // UTF-8 on every system (stb converts it to a wide-character path on Windows).
  const auto name = path.u8string();
  if (!stbi_write_png(reinterpret_cast<const char*>(name.c_str()), image.width, image.height, 4, image.rgba.data(),
                      image.width * 4))
    return std::unexpected("cannot write " + path.string());
  return {};
}

ScreenshotHandler save_to_disk(std::filesystem::path path) {
  return [path = std::move(path)](const Image& image) {
    if (auto written = write_png(image, path); !written)
      log_error("screenshot: " + written.error());
    else
      log_info("screenshot saved to " + path.string());
  };
}

}  // namespace engine
