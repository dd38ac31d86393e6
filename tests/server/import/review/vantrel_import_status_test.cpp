// The folder rule of an import's apply: what names the preview's folder and what does not.

#include "import/review/vantrel_import_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(VantrelApplyFolder, ComponentsCompareWithEitherSeparator) {
  struct Case {
    const char* requested;
    const char* stored;
    bool same;
  };
  const std::vector<Case> cases{
      {"/data/old server", "/data/old server", true},
      {"  /data/old server \t", "/data/old server", true},
      {"\xe3\x80\x80/data/old server", "/data/old server", true}, // U+3000 trimmed
      {"/data/old server/", "/data/old server", true},
      {"//data///old server//", "/data/old server", true},
      {"\\data\\old server", "/data/old server", true},
      {"/data\\old server\\", "/data/old server", true},
      {"C:\\Vantrel\\data", "C:/Vantrel/data", true},
      {"/data/./old server/.", "/data/old server", true},
      {"/data/Old server", "/data/old server", false}, // letter case matters
      {"/data/old server/..", "/data", false},         // ".." is a component
      {"data/old server", "/data/old server", false},  // relative is not absolute
      {"/data/old", "/data/old server", false},
      {"/data/old server/x", "/data/old server", false},
      {"/data/old  server", "/data/old server", false}, // inner blanks kept
      {"", "/", false},
      {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_apply_folder(c.requested, c.stored), c.same) << c.requested << " | " << c.stored;
  }
}

} // namespace
} // namespace kestrum
