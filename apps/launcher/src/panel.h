#pragma once

#include "accounts/account_state.h"
#include "engine/gui.h"
#include "launcher.h"
#include "panel_view.h"

namespace launcher {

// One frame's values for the panel; they live for one frame.
struct PanelFrame {
  engine::GuiContext& gui;
  const UpdateCopy& update;
  const accounts::AccountSnapshot& account;
  Launcher& launcher;
  bool& clicked;  // set by every control that acted
  PanelView view;
};

// The root area "launcher_root" over the whole window with the central panel's frame, and the panel in it.
void show_launcher_root(engine::GuiContext& gui, const UpdateCopy& update, const accounts::AccountSnapshot& account,
                        Launcher& launcher, bool& clicked);

// Draws the one screen, top to bottom, into the current area.
void show_launcher_panel(PanelFrame& frame);

}  // namespace launcher
