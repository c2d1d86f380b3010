#pragma once
// A 2-D camera: the window's content (the GUI) is drawn through it. Without one the window is
// only cleared and the GUI pass does not run.

namespace engine {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;
};

struct Camera2d {
  Color clear_color{0.09f, 0.09f, 0.10f, 1.0f};
};

}  // namespace engine
