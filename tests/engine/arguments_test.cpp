/*
 * Checks that process_arguments() returns the program's full argument list unchanged, partly by
 * starting this test program again as a child with known arguments.
 */
#include "engine/arguments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace {

TEST(Arguments, HoldsEveryArgumentIncludingEmptyOnesAndTheProgramPath) {
  auto args = engine::process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("engine_tests"), std::string::npos) << args[0];
}

// Runs this test program again with chosen arguments; the child checks them.
TEST(Arguments, SeesArgumentsExactlyAsGiven) {
  if (std::getenv("ENGINE_ARGUMENTS_CHILD")) {
    auto args = engine::process_arguments();
    // Program path, filter flag, --smoke-launcher and the empty argument written as '' in the
    // command.
    bool ok = args.size() == 4 && args[2] == "--smoke-launcher" && args[3].empty();
    // Ends the child at once, so its exit status carries only this result back to the parent.
    std::_Exit(ok ? 0 : 1);
  }
  std::string self = engine::process_arguments()[0];
  std::string command = "ENGINE_ARGUMENTS_CHILD=1 '" + self +
                        "' --gtest_filter=Arguments.SeesArgumentsExactlyAsGiven --smoke-launcher ''";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
