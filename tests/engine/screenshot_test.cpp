/*
 * Writes small images to PNG through the screenshot code and checks both the file that results and
 * the failure that does not stop the program. The saving function is built from a path first and
 * then called with the image.
 */
#include "engine/screenshot.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "scratch.h"

namespace {

TEST(Screenshot, SavedPngHoldsTheImageRowsTopToBottom) {
  engine::Image image{.width = 3, .height = 2, .rgba = {}};
  // Red grows with x and green with y, so swapped axes or flipped rows would change the bytes. The
  // last pixel, x = 2 and y = 1, is 200, 200, 7, 255.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      image.rgba.insert(image.rgba.end(), {std::uint8_t(x * 100), std::uint8_t(y * 200), 7, 255});
  auto path = scratch_folder() / "shot.png";

  engine::save_to_disk(path)(image);

  std::ifstream file(path, std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w,
                                                &h, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // 3 * 2 pixels of 4 bytes make 24; the final argument of the load call asks for four channels
  // whatever the file holds.
  EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + 24), image.rgba);
  stbi_image_free(pixels);
}

TEST(Screenshot, UnwritablePathIsLoggedAndNothingElseHappens) {
  engine::Image image{.width = 1, .height = 1, .rgba = {1, 2, 3, 255}};
  // The parent folder is never created, so opening the file must fail.
  auto path = scratch_folder() / "missing-folder" / "shot.png";
  testing::internal::CaptureStderr();
  engine::save_to_disk(path)(image);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(log.find("cannot write"), std::string::npos) << log;
  EXPECT_FALSE(engine::write_png(engine::Image{}, path).has_value());
}

}  // namespace
