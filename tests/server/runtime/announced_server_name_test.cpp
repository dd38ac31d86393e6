// The name the running server announces beside its server name: the display name as saved
// now, the server name while none is saved or while the greeting cannot carry the saved
// one beside it (then one diagnostic line per saved text).

#include "runtime/announced_server_name.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace announced_server_name_test {
namespace {

TEST(AnnouncedServerName, FollowsTheSavedDisplayNameTheGreetingCanCarry) {
  testing::CapturedLines captured;
  LockedCell<std::string> saved{std::string{}};
  // "server: kestrum.example [<name>]" must fit in 64 bytes.
  const AnnouncedServerName announced("kestrum.example", saved, 64);
  struct Step {
    std::string saved;
    std::string announced;
    std::size_t lines; // diagnostic lines so far
  };
  const std::vector<Step> steps = {
      {"", "kestrum.example", 0},
      {"Kestrum", "Kestrum", 0},
      {"Hub_One", "Hub_One", 0},
      // Fits alone within the settings' own limit, but not beside the server name.
      {std::string(50, 'n'), "kestrum.example", 1},
      {std::string(50, 'n'), "kestrum.example", 1}, // told once per saved text
      {"Kestrum", "Kestrum", 1},
      {"", "kestrum.example", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.saved);
    saved.store(step.saved);
    EXPECT_EQ(announced.current(), step.announced);
    EXPECT_EQ(announced.server_name(), "kestrum.example");
    EXPECT_EQ(captured.lines.size(), step.lines);
  }
  ASSERT_EQ(captured.lines.size(), 1U);
  EXPECT_EQ(captured.lines[0], "KESTRUM_SERVER_NAME_DEGRADED error_id=display-name-unframed\n");
}

} // namespace
} // namespace announced_server_name_test
} // namespace kestrum
