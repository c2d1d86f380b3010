#pragma once
// A fresh folder per test below the build tree.

#include <gtest/gtest.h>

#include <filesystem>

inline std::filesystem::path scratch_folder() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(QUILLMERE_BINARY_DIR) / "test-scratch" / "engine" /
             (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
