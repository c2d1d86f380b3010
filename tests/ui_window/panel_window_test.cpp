#include <gtest/gtest.h>

#include "engine/screenshot.h"
#include "launcher_window.h"

namespace {

accounts::AccountState signed_in_with(std::vector<accounts::CharacterEntry> characters) {
  accounts::AccountState state;
  state.account = "Wren";
  state.characters = std::move(characters);
  state.status = "Ready";
  state.busy = false;
  return state;
}

TEST(PanelWindow, DrawsThePanel) {
  LauncherWindow window(signed_in_with({{"Ilse", 11, 0}, {"50% ##Bram", 12, 4}}), [](launcher::UpdateStatus& s) {
    s.status = "Update server unavailable. Retry when connected.";
    s.build = "2026.12.1";
    s.progress = 0.4f;
    s.failed = true;
  });
  window.frames(5);
  engine::Image image = window.capture();
  ASSERT_EQ(image.width, 960);
  engine::write_png(image, std::string(QUILLMERE_BINARY_DIR) + "/panel-window.png");
}

}  // namespace
