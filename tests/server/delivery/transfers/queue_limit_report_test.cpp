// Queue-limit reports (619) reaching the requester wherever it is, as 620.

#include "delivery/transfers/queue_limit_report.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// An answer can be a size, an empty optional for a file without a known size, or an error. The
// report treats the last two alike except that only an error writes a diagnostic line. `asked`
// lets a test see whose share was searched, or that no lookup took place.
class FixedFileSizes final : public SharedFileSizeLookup {
public:
  using Answer = std::expected<std::optional<std::uint64_t>, SharedFileSizeError>;
  Answer answer = std::optional<std::uint64_t>(12345);
  std::vector<std::pair<SessionHandle, std::string>> asked;
  boost::asio::awaitable<Answer> shared_file_size(SessionHandle owner, std::string file) override {
    asked.emplace_back(owner, std::move(file));
    co_return answer;
  }
};

// Knows the one nick "gil". A report is recorded before `takes` is returned, so a declined one is
// in `reports` too.
class OneGuildPeer final : public GuildTransferRoad {
public:
  bool takes = true;
  std::vector<GuildQueueLimitMessage> reports;

  std::optional<GuildUserRoute> route_of(std::string_view nick) override {
    return nick == "gil" ? std::optional(GuildUserRoute{"peer", "data"}) : std::nullopt;
  }
  bool offers_transfers(const GuildUserRoute& /*route*/) override { return true; }
  bool send_transfer(const GuildTransferMessage& /*message*/) override { return false; }
  bool relay_direct_browse(const GuildBrowseMessage& /*message*/) override { return false; }
  bool relay_queue_limit(const GuildQueueLimitMessage& message) override {
    reports.push_back(message);
    return takes;
  }
};

class QueueLimitReportTest : public ::testing::Test, public DeliveryHarness {
protected:
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> link = std::make_shared<RecordingLinkEgress>();
  std::shared_ptr<FixedFileSizes> sizes = std::make_shared<FixedFileSizes>();
  std::shared_ptr<OneGuildPeer> guild = std::make_shared<OneGuildPeer>();
  std::vector<std::string> lines;
  // Each line is cut at its newline, so expected lines are written without one. The sink's
  // callback writes to `lines`, which must therefore be declared before it and outlive it.
  ScopedDiagnosticSink sink{[this](std::string_view line) {
    lines.emplace_back(line.substr(0, line.find('\n')));
  }};
  UserEgress egress{registry, directory, 2048};
  TestTerminal uploader = connect({.name = "uploader"});

  // `relay_context` is declared further down but is already initialised, as null, when this body
  // runs, so the assignment stays.
  QueueLimitReportTest() {
    auto context = std::make_shared<TransferContext>();
    context->file_sizes = sizes;
    context->guild = guild;
    relay_context = context;
    egress.install_link_egress(link);
  }

  // Read-only for the relay; tests change its behaviour through `sizes` and `guild`, which the
  // context shares with them.
  std::shared_ptr<const TransferContext> relay_context;

  // Returns only the frames meant for the reporter; what the requester got is read from its own
  // terminal. Taking a handle lets a test report for a session that has ended.
  Frames report(const SessionHandle& reporter, std::string payload, bool utf8 = true) {
    const TransferRelay relay{egress, relay_context, ProtocolLanguage::English, "Leech", nullptr};
    const auto frames = testing::run_coro(io, [&] {
      return handle_queue_limit(relay, reporter, protocol::Frame{619, protocol::SharedBytes::copy_of(payload)},
                                utf8);
    });
    return testing::decode_frames(frames);
  }
};

TEST_F(QueueLimitReportTest, EveryLocalTerminalWithoutARecordAndOnlyTheRecordedOneWithIt) {
  const TestTerminal first = connect({.name = "bob", .account = test_account(2)});
  const TestTerminal second = connect({.name = "bob", .account = test_account(2)});
  // No known size and no limit in the report each become 0, which gives the "0 0" at the end of
  // the 620. Neither is an error, so no line is written.
  sizes->answer = std::optional<std::uint64_t>();
  EXPECT_EQ(report(uploader.handle, "bob \"song one.mp3\""), Frames{});
  const Frames without_limit{{620, "uploader \"song one.mp3\" 0 0"}};
  EXPECT_EQ(first.take_frames(), without_limit);
  EXPECT_EQ(second.take_frames(), without_limit);

  sizes->answer = std::optional<std::uint64_t>(12345);
  // From here on a record ties bob, this uploader and this file to the second terminal. All three
  // must match the report, or both terminals would hear of it again.
  record_return_route(egress, "bob", LocalReturnRoute{second.handle}, "uploader",
                      std::string_view("song one.mp3"));
  (void)report(uploader.handle, "bob \"song one.mp3\" 5");
  EXPECT_EQ(first.take_frames(), Frames{});
  EXPECT_EQ(second.take_frames(), (Frames{{620, "uploader \"song one.mp3\" 12345 5"}}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(QueueLimitReportTest, TextsFollowEachTerminalsEncoding) {
  const TestTerminal cp932 = connect({.name = "kana"}, {.text_encoding = 0});
  // "日" is 93 FA in CP932; U+2603 has no CP932 form.
  (void)report(uploader.handle, "kana \xE6\x97\xA5.mp3 \xE6\x97\xA5");
  // The last word of the report is text, not only a number, and is converted like the file name.
  // The name arrives without quotes and leaves with them.
  EXPECT_EQ(cp932.take_frames(), (Frames{{620, "uploader \"\x93\xFA.mp3\" 12345 \x93\xFA"}}));
  (void)report(uploader.handle, "kana \xE2\x98\x83.mp3");
  // A name this terminal cannot be shown drops the frame without a diagnostic line; the same
  // failure on the way to a link does write one.
  EXPECT_EQ(cp932.take_frames(), Frames{});
  EXPECT_TRUE(lines.empty());
}

TEST_F(QueueLimitReportTest, TheSizeIsLookedUpInTheReportersOwnShare) {
  const TestTerminal bob = connect({.name = "bob"});
  sizes->answer = std::optional<std::uint64_t>(1'234'567);
  (void)report(uploader.handle, "bob \"C:\\music\\a.mp3\" 2");
  EXPECT_EQ(bob.take_frames(), (Frames{{620, "uploader \"C:\\music\\a.mp3\" 1234567 2"}}));
  ASSERT_EQ(sizes->asked.size(), 1U);
  // The file belongs to the reporter, so the search uses the reporter's session and not bob's. The
  // path is passed on with its backslashes untouched.
  EXPECT_EQ(sizes->asked[0].first, uploader.handle);
  EXPECT_EQ(sizes->asked[0].second, "C:\\music\\a.mp3");
}

// A failed lookup does not hold the report back: bob still gets it, with 0 for the size and the
// limit of 2 intact. The kind of the error selects the error_id, and its message ends the line.
TEST_F(QueueLimitReportTest, AFailedLookupCountsAsSizeZeroWithOneLine) {
  const TestTerminal bob = connect({.name = "bob"});
  const std::vector<std::pair<SharedFileSizeError, std::string>> rows{
      {{SharedFileSizeError::Kind::Lookup, "catalogue closed"},
       "KESTRUM_QUEUE_LIMIT_DEGRADED error_id=share-size-lookup error=catalogue closed"},
      {{SharedFileSizeError::Kind::Task, "pool stopped"},
       "KESTRUM_QUEUE_LIMIT_DEGRADED error_id=share-size-task error=pool stopped"},
  };
  for (const auto& [error, line] : rows) {
    SCOPED_TRACE(line);
    // The sink, the uploader and bob are shared by both rows, so lines left from the first would
    // spoil the comparison in the second.
    lines.clear();
    sizes->answer = std::unexpected(error);
    (void)report(uploader.handle, "bob a.mp3 2");
    EXPECT_EQ(bob.take_frames(), (Frames{{620, "uploader \"a.mp3\" 0 2"}}));
    EXPECT_EQ(lines, std::vector<std::string>{line});
  }
}

TEST_F(QueueLimitReportTest, AReporterBehindALinkHasNoShareHere) {
  const TestTerminal bob = connect({.name = "bob"});
  const TransferRelay relay{egress, relay_context, ProtocolLanguage::English, "Leech", nullptr};
  const std::string payload = "bob a.mp3 4";
  const protocol::QueueLimitRequest request{
      .first = "bob", .second = "a.mp3", .third = std::string_view("4"), .payload = payload};
  // This entry takes the reporter by name, as a user behind a link has no session here. With no
  // share to search, the size is 0 and no lookup is made, while the limit of 4 is kept.
  const LinkedQueueLimit outcome = testing::run_coro(
      io, [&] { return handle_linked_queue_limit(relay, "remy", request, true); });
  EXPECT_EQ(outcome, LinkedQueueLimit::Delivered);
  EXPECT_EQ(bob.take_frames(), (Frames{{620, "remy \"a.mp3\" 0 4"}}));
  EXPECT_TRUE(sizes->asked.empty());
}

TEST_F(QueueLimitReportTest, ALinkedRequesterGetsTheReportRelayedOrOneLinePerFailure) {
  directory->add(remote_entry("remy", 7, 2));
  directory->routes[2] = link_route(2, 7, kLinkRouteCp932);
  (void)report(uploader.handle, "remy \xE6\x97\xA5.mp3 3");
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].type, 619);
  // Over the link the message stays a 619 and names both reporter and requester. It carries no
  // size, and the file name is in the route's CP932, where the character is 93 FA.
  EXPECT_EQ(link->sent[0].payload, "uploader remy \x93\xFA.mp3 3");
  EXPECT_TRUE(lines.empty());

  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string payload;
    std::string error_id;
  };
  // The order of these rows matters, since each one leaves its damage in place for the next. The
  // payload fails to convert while the link still refuses, so conversion comes before sending; the
  // missing egress is named although the route is gone too, so it is noticed first.
  const std::vector<Row> rows{
      {"refused", [&] { link->accepting = false; }, "remy a.mp3", "linked-send-failed"},
      {"payload", [] {}, "remy \xE2\x98\x83.mp3", "payload-transcode"},
      {"route gone", [&] { directory->routes.clear(); }, "remy a.mp3", "link-egress-unavailable"},
      {"no egress", [&] { egress.install_link_egress({}); }, "remy a.mp3", "link-owner-unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    lines.clear();
    row.arrange();
    // The reporter is told nothing of a failed link; the diagnostic line is the only sign of it.
    EXPECT_EQ(report(uploader.handle, row.payload), Frames{});
    EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_QUEUE_LIMIT_DEGRADED error_id=" + row.error_id}));
  }
}

TEST_F(QueueLimitReportTest, GuildPeerOrTheNotOnlineNotice) {
  EXPECT_EQ(report(uploader.handle, "gil a.mp3 +12"), Frames{});
  ASSERT_EQ(guild->reports.size(), 1u);
  EXPECT_EQ(guild->reports[0].reporter_nick, "uploader");
  EXPECT_EQ(guild->reports[0].file_name, "a.mp3");
  // A leading plus sign is accepted, so "+12" is 12. The "-1" below is no limit at all, and the
  // report still goes out without one.
  EXPECT_EQ(guild->reports[0].limit, std::optional<std::uint64_t>(12));
  (void)report(uploader.handle, "gil a.mp3 -1");
  EXPECT_EQ(guild->reports.back().limit, std::nullopt);

  guild->takes = false;
  // A guild that declines leaves the reporter with the same notice as a nick nobody knows.
  EXPECT_EQ(report(uploader.handle, "gil a.mp3"), (Frames{{404, "user gil is not online"}}));
  EXPECT_EQ(report(uploader.handle, "nobody a.mp3"), (Frames{{404, "user nobody is not online"}}));
  // With this mode mask the session takes no such notices, so the same report comes back empty.
  const TestTerminal quiet = connect({.name = "quiet", .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(report(quiet.handle, "nobody a.mp3"), Frames{});
}

TEST_F(QueueLimitReportTest, AGoneReporterOrAnUnreadableNameStopsSilently) {
  const TestTerminal bob = connect({.name = "bob"});
  // These bytes are not valid UTF-8, so there is no name to look up, nor one to put in a notice.
  EXPECT_EQ(report(uploader.handle, "\xff\xfe a.mp3"), Frames{});
  // Bob is online and the payload is sound, so only the ended session can explain that nothing
  // reaches him.
  ASSERT_TRUE(reg().end_session(uploader.handle, false).has_value());
  EXPECT_EQ(report(uploader.handle, "bob a.mp3"), Frames{});
  EXPECT_EQ(bob.take_frames(), Frames{});
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrum
