/*
 * Checks that the folder imported from and the data root are refused when they are the same or
 * when either lies inside the other. Real folders and a symlink are created, because the check
 * resolves both paths first and reports a separate error when one cannot be resolved.
 */
#include "import/plan/vantrel_target_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

TEST(VantrelTargetChecks, SourceAndDataRootMustNotOverlap) {
  testing::ScratchDir scratch;
  const auto base = scratch.path();
  for (const auto* folder : {"root", "root/install", "root2", "install", "outer", "outer/root"}) {
    fs::create_directories(base / folder);
  }
  // The link makes "alias/install" another spelling of "root/install", an overlap that comparing
  // the unresolved paths would miss.
  fs::create_directory_symlink(base / "root", base / "alias");
  struct Case {
    const char* source;
    const char* data_root;
    bool overlap;
  };
  // Nesting counts in both directions. "root2" begins with the same letters as "root" yet is a
  // sibling, so paths must be compared by whole components and not as string prefixes.
  const Case cases[] = {
      {"root", "root", true},        {"root/install", "root", true},
      {"outer", "outer/root", true}, {"alias/install", "root", true},
      {"install", "root", false},    {"root2", "root", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / " + c.data_root);
    const auto checked =
        check_source_outside_data_root((base / c.source).string(), (base / c.data_root).string());
    if (c.overlap) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(
          std::holds_alternative<VantrelImportError::FoldersOverlap>(checked.error().detail));
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  const auto missing =
      check_source_outside_data_root((base / "none").string(), (base / "root").string());
  ASSERT_TRUE(std::holds_alternative<VantrelImportError::ResolveFolder>(missing.error().detail));
  // The "which" member tells the two sides apart: "source" for the first argument, "data-root" for
  // the second.
  EXPECT_EQ(std::get<VantrelImportError::ResolveFolder>(missing.error().detail).which, "source");
  const auto no_root =
      check_source_outside_data_root((base / "install").string(), (base / "none").string());
  EXPECT_EQ(std::get<VantrelImportError::ResolveFolder>(no_root.error().detail).which, "data-root");
}

} // namespace
} // namespace kestrum
