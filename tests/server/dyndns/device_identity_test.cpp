#include "dyndns/device_identity.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

TEST(DeviceIdentity, TheMachineIdFileIsReadTrimmedAndRefusedWhenItIsNoText) {
  testing::ScratchDir scratch;
  const std::string id = "4f2e9c0d8b7a46e1a3c5d7e9f1b3a5c7";
  struct Case {
    const char* name;
    std::optional<std::string> file; // none: no file at all
    std::optional<std::string> stored;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"the systemd form: one line", id + "\n", id + "\n", id},
      {"blanks at both ends", " \t" + id + " \r\n", " \t" + id + " \r\n", id},
      {"only blanks", " \n\t ", " \n\t ", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"cut at the first NUL", id + std::string("\0garbage", 8), id, id},
      {"256 bytes fit", std::string(256, 'a'), std::string(256, 'a'), std::string(256, 'a')},
      {"257 bytes do not", std::string(257, 'a'), std::nullopt, std::nullopt},
      {"not UTF-8", "ab\xff" "cd", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = scratch.path() / ("machine-id-" + std::to_string(n++));
    if (c.file) {
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    EXPECT_EQ(read_machine_guid(path), c.stored);
    EXPECT_EQ(machine_guid_text(path), c.text);
  }
  EXPECT_EQ(read_machine_guid(scratch.path()), std::nullopt); // a folder is no file
}

} // namespace
} // namespace kestrum
