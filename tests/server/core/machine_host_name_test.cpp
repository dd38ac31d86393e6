#include "core/machine_host_name.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(MachineHostName, NothingForEmptyWhiteSpaceOnlyOrControlCharacters) {
  struct Case {
    const char* name;
    std::optional<std::string> usable;
  };
  const Case cases[] = {
      {"host", "host"},
      {"host ", "host "}, // kept as given
      {" \t", std::nullopt},
      {"\xE3\x80\x80", std::nullopt}, // U+3000 alone
      {"", std::nullopt},
      {"h\xC3", std::nullopt}, // not UTF-8
      {"host\xC2\x85name", std::nullopt}, // U+0085 (next line)
      {"host\tname", std::nullopt},
      {"host\x7F", std::nullopt},
      {"\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90", "\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90"}, // サーバ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_name_if_usable(c.name), c.usable) << c.name;
  }
  // Whatever the machine is called, the provider answers with the same rule.
  if (const auto name = system_host_name()) {
    EXPECT_EQ(host_name_if_usable(*name), name);
  }
}

} // namespace
} // namespace kestrum
