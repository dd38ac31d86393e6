#include "import/review/vantrel_import_review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "import/writing/vantrel_selection.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/import/vantrel_ini_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace vantrel_import_review_test {
namespace {

std::vector<std::uint8_t> file_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string user_row(std::string_view name, std::string_view password, int level) {
  return std::string(name) + " " + std::string(password) + " " + std::to_string(level) +
         " 10 20 192.0.2.7 1700000000 7 -50 x y z\r\n";
}

// An account the earlier server kept without a password holds the legacy form of the
// empty one; the preview counts those, which their first login claims, apart from the
// accounts whose password did not read (they get a password nobody knows).
TEST(VantrelPreviewReport, CountsTheAccountsTheirFirstLoginClaims) {
  testing::ScratchDir scratch;
  auto database = Database::open(scratch.path() / "main.sqlite").value();
  ASSERT_TRUE(load_or_initialize_open_nap_settings(database, "nap.example").has_value());
  const std::string empty = encode_legacy_password("");
  ReviewedFiles files;
  files["users"] = file_bytes("# version 3\r\n" + user_row("alice", "abcdefghijklmnop", 2) +
                              user_row("carol", empty, 1) + user_row("dave", empty, 0) +
                              user_row("bob", "x", 1));
  files["servers"] = file_bytes("# Version 2\r\n");
  files["config"] = file_bytes(vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"}}));
  files["bans"] = file_bytes("");
  const auto selection =
      select_vantrel_import(files, {ImportTarget::Users}, database, 1'750'000'000, std::nullopt);
  ASSERT_TRUE(selection.has_value()) << error_debug(selection.error());

  const VantrelImportReport report = vantrel_preview_report(*selection);
  ASSERT_TRUE(report.users.has_value());
  EXPECT_EQ(report.users->imported, 4U);
  EXPECT_EQ(report.users->claimable, 2U);
  EXPECT_EQ(report.users->password_reissue, std::vector<std::string>{"bob"});
  const JsonValue shown = to_json_value(report);
  EXPECT_EQ(shown.if_object()->at("users").if_object()->at("claimable"), JsonValue(2));
}

} // namespace
} // namespace vantrel_import_review_test
} // namespace kestrum
