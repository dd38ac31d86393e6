#include "startup/import_vantrel_command.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum {
namespace {

TEST(ImportVantrelArguments, GrammarTable) {
  using Args = ImportVantrelArguments;
  struct Case {
    std::vector<std::string> words;
    std::optional<Args> expected;
  };
  const Case cases[] = {
      {{"--source", "/in"}, Args{"/in", std::nullopt, false}},
      {{"--data-root", "/root", "--source", "/in"}, Args{"/in", "/root", false}},
      {{"--apply", "--data-root", "/root", "--source", "/in"}, Args{"/in", "/root", true}},
      // A value is the next word verbatim, even when it looks like an option.
      {{"--source", "/in", "--data-root", "--x"}, std::nullopt}, // relative data root
      {{"--source", "--apply"}, std::nullopt},                   // relative source
      {{"--apply", "--source", "/in"}, std::nullopt},            // --apply needs a root
      {{"--source", "/in", "--source", "/in"}, std::nullopt},
      {{"--source", "/in", "--data-root", "/r", "--apply", "--apply"}, std::nullopt},
      {{"--source", "in"}, std::nullopt},
      {{"--source"}, std::nullopt},
      {{"--source", "/in", "--data-root"}, std::nullopt},
      {{"--data-root", "/root"}, std::nullopt},
      {{"--source", "/in", "--verbose"}, std::nullopt},
      {{"--source", "/in", "--\xff"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_import_vantrel_arguments(c.words), c.expected)
        << testing::PrintToString(c.words);
  }
  // Values need not be Unicode; only option names must be.
  const std::vector<std::string> bytes{"--source", "/in\xff"};
  EXPECT_EQ(parse_import_vantrel_arguments(bytes), (Args{"/in\xff", std::nullopt, false}));
}

} // namespace
} // namespace kestrum
