#pragma once
// The panel's own colours, as 8-bit sRGB; everything else keeps the toolkit's dark visuals.

namespace launcher {

struct Rgb {
  int red = 0, green = 0, blue = 0;
};

inline constexpr Rgb title_colour{220, 204, 157};
inline constexpr Rgb selection_colour{0, 92, 128};  // a selected slot; its text is the toolkit's white
inline constexpr Rgb panel_text{255, 255, 255};     // the dark visuals' text colour

// The progress bar: its unfilled track, and per state the fill with the colour of the status text where
// it lies over the fill (over the track it is `panel_text`). A failed check keeps its value and text but
// is drawn in red.
inline constexpr Rgb bar_track{24, 34, 52};
struct BarColours {
  Rgb fill;
  Rgb text_on_fill;
};
inline constexpr BarColours bar_in_order{{230, 179, 0}, {20, 20, 20}};  // checking, or the last check passed
inline constexpr BarColours bar_failed{{215, 48, 48}, {255, 255, 255}};

}  // namespace launcher
