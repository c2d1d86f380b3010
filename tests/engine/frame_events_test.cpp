/*
 * Checks how many queued SDL events events_for_one_frame takes from the front of the queue. Small
 * helpers build the events with only the type and the key or button filled in. A table then pairs
 * each queue with the expected count.
 */
#include <gtest/gtest.h>

#include "engine/window.h"

namespace {

SDL_Event key(Uint32 type, SDL_Scancode code) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  return e;
}
SDL_Event button(Uint32 type, Uint8 which) {
  SDL_Event e{};
  e.type = type;
  e.button.button = which;
  return e;
}
SDL_Event text() {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  return e;
}

// One queue and the number of its leading events that belong to the first frame.
struct Case {
  const char* name;
  std::vector<SDL_Event> queue;
  std::size_t taken;
};

TEST(FrameEvents, APressAndItsReleaseNeverShareAFrame) {
  const SDL_Scancode a = SDL_SCANCODE_A, bs = SDL_SCANCODE_BACKSPACE;
  const Case cases[] = {
      {"empty", {}, 0},
      {"press then text", {key(SDL_KEYDOWN, a), text()}, 2},
      {"quick tap", {key(SDL_KEYDOWN, bs), key(SDL_KEYUP, bs)}, 1},
      {"two taps", {key(SDL_KEYDOWN, bs), key(SDL_KEYUP, bs), key(SDL_KEYDOWN, bs)}, 1},
      {"release of an earlier press", {key(SDL_KEYUP, a), key(SDL_KEYDOWN, bs)}, 2},
      {"other key released", {key(SDL_KEYDOWN, a), key(SDL_KEYUP, bs)}, 2},
      {"click", {button(SDL_MOUSEBUTTONDOWN, 1), button(SDL_MOUSEBUTTONUP, 1)}, 1},
      {"other button released", {button(SDL_MOUSEBUTTONDOWN, 1), button(SDL_MOUSEBUTTONUP, 3)}, 2},
  };
  for (const Case& c : cases) {
    // For a quick tap the count is 1: the release stays behind for the next frame, so the press is
    // seen. A release whose press is not in this batch holds nothing back, and keys or buttons are
    // compared by their own code, so releasing another one gives 2.
    std::deque<SDL_Event> queue(c.queue.begin(), c.queue.end());
    EXPECT_EQ(engine::events_for_one_frame(queue), c.taken) << c.name;
  }
}

}  // namespace
