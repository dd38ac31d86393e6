// The filename block list of linked servers: 8031 and 8032 through the executor, with
// sharing on and off, on a temporary main database.

#include "linked_commands/linked_block_list.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linked_commands/link_command_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum::linked_block_list_test {
namespace {

using O = LinkCommandOutcome;
using testing::run_coro;

// Stands for a link side whose only variable answer is whether block lists are shared. Sending to
// the origin reports failure, as these commands are judged by outcome and rules alone.
class SharingLinks final : public LinkCommandLinks {
public:
  bool sharing = true;
  std::optional<std::int32_t> own_server_id() const override { return 99; }
  bool send_to_origin(std::int32_t, std::uint64_t, LinkFrame) override { return false; }
  std::optional<std::int32_t> neighbour_of_generation(std::uint64_t) const override { return std::nullopt; }
  bool shares_block_lists() const override { return sharing; }
};

class LinkedBlockListTest : public ::testing::Test {
protected:
  // `list` is declared after `runtime`, but the constructor body runs once the members are all
  // built, so the pointer set here is not null.
  LinkedBlockListTest() { runtime.filename_blocklist = list; }

  O run(std::uint16_t type, std::string payload, std::uint8_t route) {
    // The shared pointer to the runtime owns nothing: it pairs an empty owner with the address of
    // the member. That holds because `run_coro` finishes the command before the fixture goes away.
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{
        std::shared_ptr<const SessionRuntime>(std::shared_ptr<void>{}, &runtime), links});
    const LinkCommandOrigin origin{route, kLinkTextUtf8, 22, 7};
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }
  std::vector<std::string> rules() { return list->snapshot().value().rules; }

  boost::asio::io_context io;
  // Must stay before `list`, which is made from this database and is destroyed before it.
  testing::AccountDatabase db;
  SessionRuntime runtime;
  std::shared_ptr<const FilenameBlockList> list =
      std::make_shared<const FilenameBlockList>(FilenameBlockList::empty(db.database()));
  std::shared_ptr<SharingLinks> links = std::make_shared<SharingLinks>();
};

TEST_F(LinkedBlockListTest, RulesArriveAddedOrClearedWithTheOutcomeOfTheirRoute) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::uint8_t route;
    O outcome;
    std::vector<std::string> rules;
    bool rejected_line;
  };
  // The list is kept from case to case, so the order matters: "warez" then "crack" are added, the
  // next five cases leave both, and the broadcast 8031 clears them. A relayed 8031 clears nothing.
  // The outcome follows the route, not the effect: the rejected "x" is still Executed on a
  // broadcast, and blank text is too.
  const std::vector<Case> cases{
      {8032, "warez", kLinkRouteAddressed, O::Answered, {"warez"}, false},
      {8032, "crack", kLinkRouteBroadcast, O::Executed, {"warez", "crack"}, false},
      {8032, "", kLinkRouteAddressed, O::Answered, {"warez", "crack"}, false},
      {8032, "  ", kLinkRouteBroadcast, O::Executed, {"warez", "crack"}, false},
      {8032, "x", kLinkRouteBroadcast, O::Executed, {"warez", "crack"}, true},
      {8032, "\xff\xfe", kLinkRouteAddressed, O::Answered, {"warez", "crack"}, false},
      {8031, "", kLinkRouteRelayed, O::Answered, {"warez", "crack"}, false},
      {8031, "", kLinkRouteBroadcast, O::Executed, {}, false},
  };
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    EXPECT_EQ(run(c.type, c.payload, c.route), c.outcome) << c.type << " '" << c.payload << "'";
    EXPECT_EQ(rules(), c.rules) << c.payload;
    // Looks only for the single-character line, in first place; bytes that are not valid UTF-8
    // must not produce it.
    const bool rejected = !captured.lines.empty() &&
                          captured.lines.front() ==
                              "KESTRUM_FILENAME_BLOCKLIST_REJECTED link single-character-rule\n";
    EXPECT_EQ(rejected, c.rejected_line) << c.payload;
  }
}

TEST_F(LinkedBlockListTest, WithoutSharingNothingChanges) {
  // Added directly to the list, so a clear that wrongly ran would have something to remove.
  ASSERT_TRUE(list->edit_from_command("keep").has_value());
  links->sharing = false;
  // The outcomes are the same as with sharing on, so a broadcast is still Executed although
  // nothing was changed here.
  EXPECT_EQ(run(8031, "", kLinkRouteBroadcast), O::Executed);
  EXPECT_EQ(run(8032, "more", kLinkRouteAddressed), O::Answered);
  EXPECT_EQ(rules(), std::vector<std::string>{"keep"});
}

} // namespace
} // namespace kestrum::linked_block_list_test
