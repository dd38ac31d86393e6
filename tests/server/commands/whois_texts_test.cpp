/*
 * Compares the text pieces of a whois answer with literal strings: the status of a local user,
 * that of a remote one and the point suffix. When the share totals or point settings cannot be
 * read, the piece is left out and a diagnostic line is written, which a scoped sink catches. The
 * local status needs WhoisRoom, since its friend mark is read from the registry.
 */
#include "commands/whois_texts.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/stub_point_store.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

struct WhoisRoom {
  RegistryHarness harness;
  SessionHandle bob;

  WhoisRoom() {
    bob = harness.login({.name = "Bob"});
    // Bob watches Alice.
    SessionRegistryTestAccess::edit(harness.reg(), bob, [](SessionEntry& entry) {
      // Bob's list holds Alice, so Alice is the one who sees Friend when asking about Bob. The
      // first string is in lower case, and the asker ALICE still matches.
      entry.hotlist.push_back({"alice", "Alice"});
    });
  }
};

TEST(WhoisStatusText, PiecesInOrder) {
  const ShareTotalsLookup no_catalogue;
  // Checks on the way that the total is asked for Bob, the subject, and not for the asker. The
  // value is one byte short of 1,235 MiB, so the expected 1,234 MB shows that the size is rounded
  // down.
  const ShareTotalsLookup shares = [](std::string_view user) -> std::optional<std::uint64_t> {
    EXPECT_EQ(user, "Bob");
    return 1234 * kMiB + kMiB - 1;
  };
  struct Case {
    std::string_view name;
    ProtocolLanguage language;
    WhoisSubject subject;
    WhoisAsker asker;
    std::uint64_t logins;
    const ShareTotalsLookup* share_totals;
    std::string status;
  };
  // The second asker field picks the label of the size line: 0 and 1 each have their own, and 2
  // gives the tabbed form to a Console and the plain one to an Elite. The label for 1 is Japanese
  // even with the language set to English. The Logins line shows up at 3 but not at 0 or 1.
  const std::vector<Case> cases{
      {"cloaked-friend",
       ProtocolLanguage::English,
       {"Bob", true},
       {"ALICE"},
       1,
       &no_catalogue,
       "Active (cloaked) Friend"},
      {"japanese-cloak",
       ProtocolLanguage::Japanese,
       {"Bob", true},
       {"carol"},
       1,
       &no_catalogue,
       "Active (Cloaked)"},
      {"not-a-friend",
       ProtocolLanguage::English,
       {"Bob", false},
       {"carol"},
       0,
       &no_catalogue,
       "Active"},
      {"napchan-asker",
       ProtocolLanguage::English,
       {"Bob", false},
       {"alice", 0},
       1,
       &shares,
       "Active Friend\r\n Size      : 1,234 MB"},
      {"tessilo-asker",
       ProtocolLanguage::English,
       {"Bob", false},
       {"carol", 1},
       1,
       &shares,
       "Active\r\n共有サイズ\t\t: 1,234 MB"},
      {"console-asker",
       ProtocolLanguage::English,
       {"Bob", false},
       {"carol", 2, UserLevel::Console},
       1,
       &shares,
       "Active\r\nShared Size\t\t: 1,234 MB"},
      {"other-asker",
       ProtocolLanguage::English,
       {"Bob", false},
       {"carol", 2, UserLevel::Elite},
       1,
       &shares,
       "Active\r\nShared Size: 1,234 MB"},
      {"logins",
       ProtocolLanguage::English,
       {"Bob", true},
       {"alice", 2},
       3,
       &shares,
       "Active (cloaked) Friend\r\nShared Size: 1,234 MB\r\nLogins: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhoisRoom room;
    EXPECT_EQ(whois_status_text(c.language, room.harness.reg(), *c.share_totals, c.subject, c.asker,
                                c.logins),
              c.status);
  }
}

// A lookup that exists but returns nothing counts as a failure and writes a diagnostic. The Logins
// line still follows.
TEST(WhoisStatusText, UnreadableShareTotalsLeaveTheLineOut) {
  WhoisRoom room;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const ShareTotalsLookup failing = [](std::string_view) -> std::optional<std::uint64_t> {
    return std::nullopt;
  };
  EXPECT_EQ(whois_status_text(ProtocolLanguage::English, room.harness.reg(), failing, {"Bob"},
                              {"carol"}, 2),
            "Active\r\nLogins: 2");
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_WHOIS_DEGRADED shared-size-totals\n"});
}

// The byte total is passed in directly, so a missing one simply drops the line; 5 * 1,048,576
// bytes give 5 MB. No registry is passed, so there is no friend mark here.
TEST(WhoisStatusText, ARemoteUserShowsASizeOnlyWhenOneIsKnown) {
  struct Case {
    std::string name;
    bool cloaked;
    std::optional<std::uint64_t> bytes;
    std::uint64_t logins;
    std::string status;
  };
  const std::vector<Case> cases{
      {"no byte total", false, std::nullopt, 1, "Remote"},
      {"a known total", false, 5 * 1'048'576, 1, "Remote\r\nShared Size: 5 MB"},
      {"cloaked on two servers", true, std::nullopt, 2, "Remote (cloaked)\r\nLogins: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_remote_whois_status(ProtocolLanguage::English, c.cloaked, c.bytes,
                                         {"carol", 2, UserLevel::User}, c.logins),
              c.status);
  }
}

TEST(WhoisPointSuffix, ShownOnlyWhilePointsAreEnabled) {
  PointSettings enabled;
  enabled.enabled = true;
  PointSettings disabled;
  struct Case {
    std::string_view name;
    // Three layers: an empty outer optional means no store at all, an error means the settings
    // could not be read, and an empty inner optional means the store has none. Only the error
    // writes a line.
    std::optional<std::expected<std::optional<PointSettings>, PointError>> store;
    std::string suffix;
    std::size_t lines;
  };
  // The no-settings case spells out the inner optional type, as a bare std::nullopt would empty
  // the outer layer and turn it into no-store.
  const std::vector<Case> cases{
      {"enabled", std::optional<PointSettings>(enabled), "   Point: -5", 0},
      {"disabled", std::optional<PointSettings>(disabled), "", 0},
      {"no-settings", std::optional<PointSettings>(), "", 0},
      {"no-store", std::nullopt, "", 0},
      {"unreadable", std::unexpected(PointError{}), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRuntime runtime;
    runtime.language = ProtocolLanguage::English;
    if (c.store) {
      auto store = std::make_shared<testing::StubPointStore>();
      store->settings = *c.store;
      runtime.point_store = store;
    }
    std::vector<std::string> lines;
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(whois_point_suffix(runtime, -5), c.suffix);
    // Stops the test on a wrong count, so lines[0] below is never read from an empty vector.
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(lines[0], "KESTRUM_POINTS_DEGRADED error_id=settings-read\n");
    }
  }
}

} // namespace
} // namespace kestrum
