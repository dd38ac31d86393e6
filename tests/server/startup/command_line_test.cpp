#include "startup/command_line.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The other rows of the command table are run through the real binary (tests/e2e); a
// process cannot be started without even a program name on current kernels.
TEST(CommandLine, NoWordsAtAllIsAUsageError) {
  EXPECT_EQ(run_command_words({}), 2);
}

} // namespace
} // namespace kestrum
