/*
 * Runs the share notifier against a real session registry and checks what reaches the sessions,
 * the share count display and the link queue. `join` logs a session in with its own budgeted
 * outbox, and `queued_errors` later drains that outbox by polling the io_context by hand, so
 * everything happens on the test's thread. The receiving and sending ends of one session sit at
 * the same index of `outboxes` and `senders`; the receiver yields the messages and the sender's
 * budget tells whether one is queued. The recording doubles only note their calls, which the tests
 * then compare.
 */
#include "shares/notify/share_notifier.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/diagnostic_line.hpp"
#include "encoding/cp932.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

class RecordingDisplay final : public ShareCountDisplayContext {
public:
  struct Call {
    SessionHandle handle;
    // Only the presence of a guild is recorded. Keeping the shared_ptr would hold the guild alive
    // and defeat the check that a dropped guild reads as none.
    bool with_guild;
    std::uint8_t flag;
    std::uint64_t count;
  };
  void member_share_count_display(const SessionRegistry& /*sessions*/,
                                  const std::shared_ptr<GuildService>& guild,
                                  const SessionHandle& handle, std::uint8_t flag,
                                  std::uint64_t count) override {
    calls.push_back({handle, guild != nullptr, flag, count});
  }
  std::vector<Call> calls;
};

class RecordingLinkSync final : public LinkUserSync {
public:
  void queue_link_user_update(std::string user_name) override {
    names.push_back(std::move(user_name));
  }
  std::vector<std::string> names;
};

// Does nothing when called; the tests need it only as a guild that is present.
class SilentGuild final : public GuildService {
public:
  void announce_user_departure(std::string_view /*nick*/) override {}
  void announce_user_update(std::string_view /*nick*/) override {}
};

struct NotifierLogin {
  std::string name;
  bool utf8 = true;
  std::uint64_t shared_files = 0;
  // One mebibyte by default, far more than these short notices need, so only a login with a
  // smaller limit runs into its budget.
  std::uint64_t byte_limit = 1 << 20;
  std::optional<AccountRef> account{};
};

// Outboxes live in the registry's records too, so the context that runs them is a base
// that outlives the registry.
struct IoContextHolder {
  asio::io_context io;
};

// Destruction runs from the members to the bases, and through the bases in reverse order: first
// `senders` and `outboxes`, then the harness with the registry, then the io_context. As a member,
// `io` would be gone before the outboxes in the registry's records.
class ShareNotifierTest : public ::testing::Test,
                          protected IoContextHolder,
                          public RegistryHarness {
protected:
  // Shared with the notifiers made below, so a test switches the language of later notices by
  // storing to it.
  std::shared_ptr<std::atomic<ProtocolLanguage>> language =
      std::make_shared<std::atomic<ProtocolLanguage>>(ProtocolLanguage::English);
  std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
  std::vector<BudgetedReceiver> outboxes;

  // Makes a new notifier at each call, with no guild and no link sync. A test that installs either
  // must keep using the same notifier object.
  ShareNotifier notifier(std::uint64_t max_payload = 2048) {
    return ShareNotifier(registry, max_payload, language, display);
  }

  // Logs in with an outbox of its own; returns the handle and the index of its outbox.
  SessionHandle join(const NotifierLogin& who) {
    // The new outbox is appended, so a test that wants to drain it reads `outboxes.size()` before
    // calling `join`.
    const std::string key = nick_key(who.name);
    const SessionId id = test_session_id(next_id++);
    // A second login under a taken name becomes an additional terminal instead of a failed
    // reservation; the departure test relies on this to have "Alice" online twice.
    auto handle = reg().is_name_taken(who.name) ? reg().reserve_additional_terminal(key, id, 1)
                                                : reg().reserve(key, id, 0);
    EXPECT_TRUE(handle.has_value());
    CommitRequest request = commit_request(*handle, {.name = who.name, .account = who.account});
    request.identity.text_encoding = who.utf8 ? 1 : 0;
    request.identity.shared_files = who.shared_files;
    auto [sender, receiver] = make_session_outbox(io.get_executor(), who.byte_limit);
    // The sender is copied into the request before the original is moved into `senders` below. The
    // registry sends through its copy, and the test reads the same outbox's budget through the
    // other.
    request.outbox = sender;
    outboxes.push_back(std::move(receiver));
    senders.push_back(std::move(sender));
    EXPECT_TRUE(reg().commit(std::move(request)).has_value());
    return *handle;
  }

  // The payloads of the error messages queued for the session at `index`. A message is
  // received only while the budget shows one queued, so no receive is left waiting.
  std::vector<std::string> queued_errors(std::size_t index) {
    std::vector<std::string> out;
    // The loop ends because a received message gives its bytes back to the budget once it is
    // dropped.
    while (senders[index].budget()->used() > 0) {
      // The outer optional tells whether the receive finished, the inner one whether it produced a
      // message. Either one being empty ends the drain with a failure instead of a hang.
      std::optional<std::optional<OutboxMessage>> message;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { message = co_await outboxes[index].recv(); },
          asio::detached);
      // `poll` runs what is ready without blocking. An io_context that ran out of work counts as
      // stopped, and without `restart` the next `poll` would return at once and run nothing.
      io.poll();
      io.restart();
      if (!message || !*message) {
        ADD_FAILURE() << "a queued message was not received";
        return out;
      }
      for (const protocol::SharedBytes& frame : (*message)->frames) {
        const std::string_view bytes = frame.view();
        // The header has to be there before bytes 2 and 3 are read. Type 404 is 0x0194, so they
        // are 0x94 and 0x01; the casts to unsigned char keep 0x94 from turning negative where char
        // is signed.
        EXPECT_GE(bytes.size(), 4u);
        // Header: payload length, then the message type, both u16 little-endian.
        EXPECT_EQ(static_cast<unsigned char>(bytes[2]) | static_cast<unsigned char>(bytes[3]) << 8,
                  404);
        out.emplace_back(bytes.substr(4));
      }
    }
    return out;
  }

  // Grows in step with `outboxes`; both must be appended to together or the indexes no longer
  // match.
  std::vector<BudgetedSender> senders;
};

TEST_F(ShareNotifierTest, RefusalNoticeFollowsTheSessionEncodingAndLimits) {
  struct Case {
    const char* name;
    bool utf8;
    bool per_user_limit;
    ProtocolLanguage language;
    std::string filename;
    std::uint64_t max_payload;
    std::optional<std::string> expected; // UTF-8 text of the notice; none: nothing sent
  };
  // In the last case the name alone fills the limit of 40 bytes, and the 33 bytes of text after it
  // bring the notice to 73, so it is dropped whole rather than cut. The emoji name has no CP932
  // form, so the same name is dropped for a CP932 session and delivered to a UTF-8 one.
  const std::vector<Case> cases = {
      {"per-user, English, UTF-8", true, true, ProtocolLanguage::English, "a\\b.mp3", 2048,
       "a\\b.mp3: share limit reached, not added."},
      {"server-wide, Japanese, CP932", false, false, ProtocolLanguage::Japanese, "曲.mp3", 2048,
       "ファイル\"曲.mp3\"は共有されません。: サーバーの総ファイル数制限にひっかかりました"},
      {"not representable in CP932", false, true, ProtocolLanguage::English,
       "x\xF0\x9F\x98\x80.mp3", 2048, std::nullopt},
      {"UTF-8 session takes any name", true, true, ProtocolLanguage::English,
       "x\xF0\x9F\x98\x80.mp3", 2048, "x\xF0\x9F\x98\x80.mp3: share limit reached, not added."},
      {"payload over the limit", true, true, ProtocolLanguage::English, std::string(40, 'n'), 40,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = outboxes.size();
    // The index makes the name unique, so each case is a first login with its own encoding and not
    // another terminal of an earlier user.
    const SessionHandle handle = join({.name = fmt::format("user{}", index), .utf8 = c.utf8});
    language->store(c.language);
    // The answer is true even in the cases where nothing is sent: a notice that cannot be encoded
    // or is too long is not reported as a refusal by the outbox.
    EXPECT_TRUE(notifier(c.max_payload)
                    .notify_share_refused(
                        handle, {.per_user_limit = c.per_user_limit, .filename = c.filename}));
    const std::vector<std::string> sent = queued_errors(index);
    if (!c.expected) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    if (c.utf8) {
      EXPECT_EQ(sent[0], *c.expected);
    } else {
      // The CP932 notice is decoded so that both encodings are compared as UTF-8. Bytes that do
      // not decode show up as a mismatch with "(not CP932)".
      EXPECT_EQ(encoding::decode_cp932(sent[0]).value_or("(not CP932)"), *c.expected);
    }
  }
}

TEST_F(ShareNotifierTest, RefusalAnswersFalseOnlyWhenTheOutboxRefuses) {
  const SessionHandle tight = join({.name = "tight", .byte_limit = 64});
  // No login in this test receives id 999, so the handle matches no session in the registry.
  const SessionHandle gone{test_session_id(999), 1};
  const ShareNotifier share = notifier();
  EXPECT_TRUE(share.notify_share_refused(gone, {.per_user_limit = true, .filename = "f"}))
      << "a session that went away is not an error";
  const std::size_t closing_index = outboxes.size();
  const SessionHandle closing = join({.name = "closing"});
  // The session is still in the registry, but a closing one is passed over: the answer is true and
  // its outbox stays empty.
  SessionRegistryTestAccess::mark_closing(reg(), closing);
  EXPECT_TRUE(share.notify_share_refused(closing, {.per_user_limit = true, .filename = "f"}));
  EXPECT_TRUE(queued_errors(closing_index).empty());
  // The first message is admitted by the empty-outbox rule, the second exceeds the budget.
  EXPECT_TRUE(share.notify_share_refused(tight, {.per_user_limit = true, .filename = "f"}));
  EXPECT_FALSE(share.notify_share_refused(tight, {.per_user_limit = true, .filename = "f"}));
}

TEST_F(ShareNotifierTest, CountChangeRefreshesTheDisplayAndQueuesLinksWhenInstalled) {
  const SessionHandle alice = join({.name = "Alice"});
  ShareNotifier share = notifier();
  share.share_count_changed(alice, 5);
  ASSERT_EQ(display->calls.size(), 1u) << "no guild and no links: the display still refreshes";
  EXPECT_FALSE(display->calls[0].with_guild);
  EXPECT_EQ(display->calls[0].flag, 1);
  EXPECT_EQ(display->calls[0].count, 5u);

  // This pointer must be the only lasting owner of the guild, because the test later drops it and
  // expects the notifier to see no guild.
  auto guild = std::make_shared<SilentGuild>();
  auto links = std::make_shared<RecordingLinkSync>();
  EXPECT_TRUE(share.install_guild(guild));
  EXPECT_TRUE(share.install_link_user_sync(links));
  // The refused sync is not kept anywhere, so the later check on `links` also shows that updates
  // still go to the first one.
  EXPECT_FALSE(share.install_link_user_sync(std::make_shared<RecordingLinkSync>()))
      << "the first installation wins";
  share.share_count_changed(alice, 6);
  EXPECT_TRUE(display->calls.back().with_guild);
  // The link update carries the name as the user logged in with it. The earlier change to 5 came
  // before the installation and is not queued afterwards.
  EXPECT_EQ(links->names, std::vector<std::string>{"Alice"});

  // A session that is gone refreshes the display but queues no link update; a dropped
  // guild reads as none.
  guild.reset();
  share.share_count_changed(SessionHandle{test_session_id(999), 1}, 0);
  EXPECT_FALSE(display->calls.back().with_guild);
  EXPECT_EQ(links->names.size(), 1u);
}

TEST_F(ShareNotifierTest, DepartureReannouncesTheRemainingTerminal) {
  const AccountRef account = test_account(4);
  const SessionHandle first = join({.name = "Alice", .shared_files = 10, .account = account});
  const SessionHandle second = join({.name = "Alice", .shared_files = 3, .account = account});
  // The departing terminal is still registered when the notifier runs, so it must be recognised as
  // closing and skipped.
  SessionRegistryTestAccess::mark_closing(reg(), first); // the departing terminal
  const ShareNotifier share = notifier();

  share.user_departed("ALICE"); // letter case does not matter
  ASSERT_EQ(display->calls.size(), 1u);
  EXPECT_EQ(display->calls[0].handle, second);
  // The count is the remaining terminal's own 3, neither the departed terminal's 10 nor the sum of
  // 13.
  EXPECT_EQ(display->calls[0].count, 3u);

  std::vector<std::string> lines;
  // Installed only now, so the captured lines come from the two calls below and not from the
  // departure above.
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  share.user_departed("nobody");
  share.user_departed("bad\xFF");
  // Still the one call from the departure of "Alice": neither an unknown name nor one that is not
  // valid UTF-8 refreshes the display.
  EXPECT_EQ(display->calls.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-owner\n"});
}

} // namespace
} // namespace kestrum
