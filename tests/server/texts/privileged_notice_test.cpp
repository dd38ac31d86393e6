#include "texts/privileged_notice.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

// Owns copies of the callback's string views, so the values can be checked after the send has
// returned.
struct Recorded {
  std::string actor;
  std::optional<std::uint64_t> category;
  std::string detail;
  std::optional<NoticeFields> fields;
};

class PrivilegedNoticeTest : public ::testing::Test {
protected:
  // The returned notifier captures `this`, so it must not outlive the fixture. Separate calls
  // still append to the same `recorded`. The final 100 is the limit that the 100-byte and 101-byte
  // texts probe below.
  PrivilegedNotifier notifier() {
    return PrivilegedNotifier{
        [this](std::string_view actor, std::optional<std::uint64_t> category,
               std::string_view detail, const std::optional<NoticeFields>& fields) {
          recorded.push_back({std::string(actor), category, std::string(detail), fields});
        },
        "SelfServer", [] { return std::string("console"); }, 100};
  }

  // A recipient whose delivered frames land in `frames[index]`.
  PrivilegedNoticeRecipient recipient(bool utf8, bool accepts = true) {
    // The slot number is taken before the slot is added, so the first recipient gets 0 and the
    // second 1. The lambda keeps this number rather than a reference, because adding another
    // recipient can reallocate `frames`.
    const std::size_t index = frames.size();
    frames.emplace_back();
    return {utf8, [this, index, accepts](protocol::SharedBytes frame) {
              // A refusing recipient returns false and stores nothing, so its slot stays empty.
              if (accepts) {
                frames[index].emplace_back(frame.view());
              }
              return accepts;
            }};
  }

  std::vector<Recorded> recorded;
  std::vector<std::vector<std::string>> frames;
  std::vector<std::string> lines;
  // Declared after `lines`, which its lambda writes to: members are destroyed in reverse order, so
  // the sink goes first.
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

std::string frame_404(std::string_view payload) {
  return testing::frame_bytes(404, payload);
}

TEST_F(PrivilegedNoticeTest, RecordsOnceAndSendsTheSameTextToEveryone) {
  std::vector<PrivilegedNoticeRecipient> list;
  list.push_back(recipient(true));
  list.push_back(recipient(false));
  // One recipient takes UTF-8 and the other does not. The text is plain ASCII, so both are
  // expected to receive identical frame bytes.
  EXPECT_TRUE(send_privileged_notice(notifier(), protocol::kUserModeMuzzle, std::move(list),
                                     "bob was muzzled", "KESTRUM_USER_MUZZLE_DEGRADED",
                                     std::nullopt));
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].actor, "console");
  EXPECT_EQ(recorded[0].category, protocol::kUserModeMuzzle);
  EXPECT_EQ(recorded[0].detail, "bob was muzzled");
  EXPECT_EQ(frames[0], std::vector<std::string>{frame_404("bob was muzzled")});
  EXPECT_EQ(frames[1], std::vector<std::string>{frame_404("bob was muzzled")});
  EXPECT_TRUE(lines.empty());
}

TEST_F(PrivilegedNoticeTest, FailuresSkipOnlyTheirRecipient) {
  // The first recipient varies; the second is a UTF-8 operator whose queue accepts.
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
    bool accepts;
    std::vector<std::string> lines;
    // False only for the 101-byte text, which fails for both recipients and so logs the frame line
    // twice. The other failures belong to the first recipient alone.
    bool second_served;
  };
  const std::string emoji = "bob \xF0\x9F\x98\x80";
  const std::string encoding = "KESTRUM_LEVEL_WALLOP_DEGRADED wallop-encoding\n";
  const std::string frame = "KESTRUM_LEVEL_WALLOP_DEGRADED wallop-frame\n";
  const std::string delivery = "KESTRUM_LEVEL_WALLOP_DEGRADED wallop-delivery\n";
  const Case cases[] = {
      {"UTF-8 operator gets any text", emoji, true, true, {}, true},
      {"CP932 operator cannot hold it", emoji, false, true, {encoding}, true},
      {"text too long for a frame", std::string(101, 'x'), true, true, {frame, frame}, false},
      {"text exactly at the limit", std::string(100, 'x'), true, true, {}, true},
      {"queue full", "hello", true, false, {delivery}, true},
  };
  for (const Case& c : cases) {
    // Clearing `frames` restarts the slot numbers at 0, which makes frames[1] the second recipient
    // in each round.
    lines.clear();
    frames.clear();
    std::vector<PrivilegedNoticeRecipient> list;
    list.push_back(recipient(c.utf8, c.accepts));
    list.push_back(recipient(true));
    const bool all = send_privileged_notice(notifier(), protocol::kUserModeLevel, std::move(list),
                                            c.text, "KESTRUM_LEVEL_WALLOP_DEGRADED", std::nullopt);
    // A row that expects any diagnostic line also expects false, even though the second recipient
    // may have been served.
    EXPECT_EQ(all, c.lines.empty()) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(frames[1].size(), c.second_served ? 1U : 0U) << c.name;
  }
}

TEST_F(PrivilegedNoticeTest, NobodyOnlineOrRegistryUnreadable) {
  // An empty list is a success and the notice is still recorded. A failed lookup is also recorded,
  // but returns false and logs one line, so the count goes from 1 to 2.
  EXPECT_TRUE(send_privileged_notice(notifier(), protocol::kUserModeKill,
                                     std::vector<PrivilegedNoticeRecipient>{}, "ghost killed",
                                     "KESTRUM_GHOST_DEGRADED", std::nullopt));
  EXPECT_EQ(recorded.size(), 1U);
  EXPECT_FALSE(send_privileged_notice(notifier(), protocol::kUserModeKill,
                                      std::unexpected(RecipientLookupFailed{}), "ghost killed",
                                      "KESTRUM_GHOST_DEGRADED", std::nullopt));
  EXPECT_EQ(recorded.size(), 2U);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_GHOST_DEGRADED wallop-recipients\n"});

  // Without an operation log the notice is still sent.
  PrivilegedNotifier bare = notifier();
  // With no log to call, `recorded` must stay at 2 while the send still succeeds.
  bare.operation_log = nullptr;
  std::vector<PrivilegedNoticeRecipient> list;
  list.push_back(recipient(true));
  EXPECT_TRUE(send_privileged_notice(bare, std::nullopt, std::move(list), "x", "L", std::nullopt));
  EXPECT_EQ(recorded.size(), 2U);
}

TEST_F(PrivilegedNoticeTest, CloakNoticeNamesTheActor) {
  struct Case {
    const char* name;
    std::string_view actor;
    std::string_view target;
    bool cloaked;
    std::string_view recorded_actor;
    std::string_view text;
    std::uint8_t kind;
  };
  // In the first row "Alice" and "alice" differ only in case and count as the same user, so the
  // fields carry "SelfServer", the name given to the notifier. In the second row "op" differs from
  // the target and is kept.
  const Case cases[] = {
      {"user cloaks themselves", "Alice", "alice", true, "SelfServer", "alice has cloaked", 3},
      {"operator uncloaks another user", "op", "alice", false, "op", "alice has uncloaked", 4},
  };
  for (const Case& c : cases) {
    recorded.clear();
    auto [text, fields] =
        render_cloak_notice(ProtocolLanguage::English, c.target, c.cloaked, c.actor);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_TRUE(send_privileged_notice(notifier(), protocol::kUserModeCloak,
                                       std::vector<PrivilegedNoticeRecipient>{}, text,
                                       "KESTRUM_CLOAK_DEGRADED", std::move(fields)));
    ASSERT_EQ(recorded.size(), 1U) << c.name;
    // Must stop the test here, since the following lines dereference the optional.
    ASSERT_TRUE(recorded[0].fields.has_value()) << c.name;
    EXPECT_EQ(recorded[0].fields->actor, c.recorded_actor) << c.name;
    EXPECT_EQ(recorded[0].fields->target, c.target) << c.name;
    EXPECT_EQ(recorded[0].fields->kind, c.kind) << c.name;
  }
}

} // namespace
} // namespace kestrum
