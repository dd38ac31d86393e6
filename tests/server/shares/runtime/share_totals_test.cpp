// The share totals of a live user: the registry's figures for the name plus the stored
// totals of each of the user's terminals, saturating; nothing for a session that is gone.

#include "shares/runtime/share_totals.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::share_add;

class ShareTotalsTest : public ::testing::Test,
                        public testing::ShareBatchFixture,
                        public RegistryHarness {
protected:
  ShareTotalsTest() {
    const TestLogin bob{
        .name = "bob", .level = UserLevel::Admin, .account = test_account(2), .secret = "pw"};
    for (std::int64_t n = 1; n <= 3; ++n) {
      const SessionHandle terminal = login(bob);
      terminals.push_back(terminal);
      std::vector<ShareWriterCommand> round;
      round.push_back(testing::share_publish(
          make_share_owner_key("bob"), terminal, {share_add("f" + std::to_string(n), 10 * n)}));
      round.push_back(share_command::AddCounts{{}, terminal, n, 10 * n});
      apply_ok(std::move(round));
    }
  }

  std::vector<SessionHandle> terminals;
};

TEST_F(ShareTotalsTest, TheUsersFiguresAndEveryTerminalAddUpAndSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::string> asked;
  ShareFigures figures{100, 1000};
  const ShareFiguresByName source = [&](std::string_view name_key) -> std::optional<ShareFigures> {
    asked.emplace_back(name_key);
    return figures;
  };

  EXPECT_EQ(lookup_session_share_totals(storage(), reg(), terminals[1], source).value(),
            (ShareFigures{106, 1060}));
  EXPECT_EQ(asked, std::vector<std::string>{"bob"});
  EXPECT_EQ(lookup_session_share_totals(storage(), reg(), terminals[0]).value(),
            (ShareFigures{6, 60}));

  figures = ShareFigures{kMax - 2, kMax - 30};
  EXPECT_EQ(lookup_session_share_totals(storage(), reg(), terminals[2], source).value(),
            (ShareFigures{kMax, kMax}));

  // A session that is not live starts from nothing and counts only itself.
  asked.clear();
  const SessionHandle gone{terminals[0].id, terminals[0].generation + 7};
  EXPECT_EQ(lookup_session_share_totals(storage(), reg(), gone, source).value(), ShareFigures{});
  EXPECT_TRUE(asked.empty());
}

} // namespace
} // namespace kestrum
