#pragma once

#include "platform/process.h"

#include "fake_game.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

// The fake game installed in a scratch folder, reporting what it saw to `report`; it exits once `marker`
// exists when a test asks for that.
struct GameProcess : testing::Test {
  TempFolder scratch;
  std::filesystem::path game = fake_game::install(scratch.path);
  std::filesystem::path report = scratch.path / "report.json";
  std::filesystem::path marker = scratch.path / "exit-now";

  void SetUp() override {
    fake_game::clear_settings();
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
  }
  void TearDown() override { fake_game::clear_settings(); }

  platform::ProcessLaunch launch() const { return {game, {"--launcher-session"}, game.parent_path()}; }
};
