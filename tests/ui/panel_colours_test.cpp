// The panel's colours against WCAG 2's contrast ratio: its text can be read in every state.
#include "panel_colours.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

namespace launcher {
namespace {

double linear(int channel) {
  double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) { return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue); }

double contrast(Rgb a, Rgb b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(PanelColours, ContrastRatioMatchesKnownPairs) {
  EXPECT_NEAR(contrast({255, 255, 255}, {0, 0, 0}), 21.0, 1e-9);
  EXPECT_NEAR(contrast({119, 119, 119}, {255, 255, 255}), 4.48, 0.01);
  // The bar as it was: the dark visuals' white text on their gold fill.
  EXPECT_NEAR(contrast({255, 255, 255}, {230, 179, 0}), 1.9, 0.05);
}

TEST(PanelColours, EveryTextReadsAtLeastFourAndAHalfToOne) {
  // The dark visuals' window background, as drawn over the black the window is cleared to.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  const ImVec4& window = style.Colors[ImGuiCol_WindowBg];
  int grey = static_cast<int>(std::lround(window.x * window.w * 255));
  Rgb background{grey, grey, grey};

  struct Pair {
    const char* what;
    Rgb text, behind;
  } pairs[] = {
      {"title", title_colour, background},
      {"body text", panel_text, background},
      {"selected slot", panel_text, selection_colour},
      {"status over the track", panel_text, bar_track},
      {"status over the fill, check running or passed", bar_in_order.text_on_fill, bar_in_order.fill},
      {"status over the fill, check failed", bar_failed.text_on_fill, bar_failed.fill},
  };
  for (const Pair& p : pairs) EXPECT_GE(contrast(p.text, p.behind), 4.5) << p.what;
}

TEST(PanelColours, AFailedCheckLooksUnlikeAGoodOne) {
  Rgb good = bar_in_order.fill, failed = bar_failed.fill;
  double distance = std::hypot(good.red - failed.red, good.green - failed.green, good.blue - failed.blue);
  EXPECT_GT(distance, 120.0);
  EXPECT_GT(failed.red, 2 * failed.green) << "red";
  EXPECT_GT(good.green, 2 * failed.green) << "the good bar is not red";
  for (Rgb fill : {good, failed}) EXPECT_GE(contrast(fill, bar_track), 3.0) << "the fill stands out from the track";
}

}  // namespace
}  // namespace launcher
