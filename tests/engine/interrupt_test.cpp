#include "engine/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace {

using engine::World;

// A program cannot send itself a console Ctrl+C without a console of its own; the Windows program's
// Ctrl+C is tested from the outside (tests/launcher).
#ifndef _WIN32
// Runs an app that interrupts itself `interrupts` times in its third frame; exits with 7 when
// run() returns.
[[noreturn]] void run_interrupted_app(int interrupts) {
  static int count;
  count = interrupts;
  engine::App app;
  app.add_plugins(engine::InterruptPlugin{});
  app.add_system(engine::Schedule::Update, [](World&, int& frame) {
    if (++frame == 3)
      for (int i = 0; i < count; ++i) raise(SIGINT);
  });
  app.run();
  std::_Exit(7);
}

TEST(InterruptDeathTest, FirstCtrlCEndsTheFrameLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_interrupted_app(1), testing::ExitedWithCode(7), "");
}

TEST(InterruptDeathTest, SecondCtrlCEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_interrupted_app(2), testing::ExitedWithCode(130), "");
}
#endif

}  // namespace
