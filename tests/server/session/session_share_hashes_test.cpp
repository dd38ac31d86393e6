// The extension share-hash steps of a logged-in session: attach answers, the reply to a
// request that does not parse, share done, and the failed-proof record.

#include "session/session_share_hashes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/session/logged_in_share.hpp"
#include "server/support/operation_event_capture.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "session/session_routing.hpp"
#include "session/xkp_frame_handler.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_handle.hpp"
#include "shares/runtime/share_spool.hpp"

namespace kestrum::testing {
namespace {

using protocol::AttachEntry;
using protocol::XkpHash;

// Every byte gets the same value, so roots with different fills are distinct and their hex form is
// easy to foresee: 0xab reads abab and so on.
XkpHash hash_root_of(std::uint8_t fill) {
  XkpHash root{};
  root.fill(fill);
  return root;
}

// Spells out the optional so that the answer holds actual writer bytes. The other two cases,
// nullopt for no answer and an unexpected string for a share failure, are built directly in the
// rows.
XkpAttachAnswer writer_bytes(std::vector<std::uint8_t> bytes) {
  return XkpAttachAnswer(std::optional<std::vector<std::uint8_t>>(std::move(bytes)));
}

// Writer bytes are dealt out in order to the results with code 0, while a result with another code
// keeps it and uses up no byte. Byte 0 gives no line, 1 gives reject 2 and 2 gives reject 3. With
// a, c and b and the bytes 1, 0, a becomes reject 2, c stays reject 4 and b gives no line.
TEST(SessionShareHashes, RepliesFollowTheWriterAnswer) {
  const XkpHashResult a{0, "a.mp3"};
  const XkpHashResult b{0, "b b.mp3"};
  const XkpHashResult proof_failed{4, "c.mp3"};
  struct Row {
    const char* name;
    std::vector<XkpHashResult> results;
    // The outer optional is empty when nothing was submitted. That differs from a submission that
    // got no answer, where the entries with code 0 become reject 2.
    std::optional<XkpAttachAnswer> answer;
    std::vector<std::string> lines;
    bool logged;
  };
  // In the row with fewer bytes than entries, the single byte 0 would accept a, yet both files are
  // rejected: an answer that is too short is discarded as a whole and not applied in part.
  const std::vector<Row> rows = {
      {"accepted, no such file, size mismatch",
       {a, b, XkpHashResult{0, "d.mp3"}},
       writer_bytes({0, 1, 2}),
       {"reject 2 \"b b.mp3\"", "reject 3 \"d.mp3\""},
       false},
      {"a failed proof keeps its place among the writer's answers",
       {a, proof_failed, b},
       writer_bytes({1, 0}),
       {"reject 2 \"a.mp3\"", "reject 4 \"c.mp3\""},
       false},
      {"no answer", {a, b}, XkpAttachAnswer(std::nullopt), {"reject 2 \"a.mp3\"", "reject 2 \"b b.mp3\""}, false},
      {"fewer bytes than entries", {a, b}, writer_bytes({0}), {"reject 2 \"a.mp3\"", "reject 2 \"b b.mp3\""}, false},
      {"a share failure is logged", {a}, XkpAttachAnswer(std::unexpected(std::string("share-storage-io"))),
       {"reject 2 \"a.mp3\""}, true},
      {"nothing submitted", {proof_failed}, std::nullopt, {"reject 4 \"c.mp3\""}, false},
      {"a request that does not parse", {XkpHashResult{1, std::nullopt}}, std::nullopt, {"reject 1"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggedInSession s;
    PendingShareReply entry;
    entry.results = row.results;
    entry.answer = row.answer;
    EXPECT_EQ(share_reply_lines(s.session(), std::move(entry)), row.lines);
    // Only the share failure names an error and is logged. A missing or short answer gives the
    // client the same reject 2 but leaves no line.
    const std::vector<std::string> degraded = s.lines_starting("KESTRUM_XKP_HASH_DEGRADED");
    EXPECT_EQ(degraded, row.logged ? std::vector<std::string>{"KESTRUM_XKP_HASH_DEGRADED user=alice "
                                                              "ip=127.0.0.1 error_id=share-storage-io\n"}
                                   : std::vector<std::string>{});
  }
}

TEST(SessionShareHashes, ExtensionFramesReachTheirSteps) {
  const std::string root_hex(64, 'a');
  struct Row {
    const char* name;
    std::uint16_t type;
    std::string payload;
    bool negotiated;
    // True when the step hands the frame back for another path to handle. Of these rows only the
    // well-formed find does so; its upper-case form is answered like garbage, with a queued reply.
    bool passed_on;
    std::size_t replies;
    std::size_t work;
  };
  const std::vector<Row> rows = {
      {"find", 9274, "find " + root_hex, true, true, 0, 0},
      {"attach", 9274, "attach a.mp3 1 " + root_hex, true, false, 1, 0},
      {"upper-case find", 9274, "find " + std::string(64, 'A'), true, false, 1, 0},
      {"garbage", 9274, "hello", true, false, 1, 0},
      {"attach without the feature", 9274, "attach a.mp3 1 " + root_hex, false, false, 0, 0},
      {"share done", 9240, "", true, false, 0, 1},
      {"share done without the feature", 9240, "", false, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggedInSession s;
    // Both features are set together, so a row tests its frame either with everything negotiated
    // or with nothing.
    if (row.negotiated) {
      s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::HashRequests)] = 1;
      s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::ShareDone)] = 1;
    }
    const XkpFrameStep step = handle_xkp_frame(s.session(), frame_of(row.type, row.payload), false);
    EXPECT_EQ(std::holds_alternative<XkpFramePassOn>(step), row.passed_on);
    EXPECT_EQ(s.session().pending_replies.size(), row.replies);
    EXPECT_EQ(s.session().pending_work.size(), row.work);
    // Without its feature an extension frame is treated like any unknown type: one dropped line,
    // and neither a reply nor work is queued.
    EXPECT_EQ(s.lines_starting("KESTRUM_UNKNOWN_FRAME_DROPPED").size(), row.negotiated ? 0U : 1U);
  }
}

TEST(SessionShareHashes, AttachGoesThroughTheWriterAndIsAnsweredInOrder) {
  ShareRuntimeFixture shares;
  shares.start_real_writer();
  LoggedInSession s;
  attach_login_share(s, shares);
  publish_hash_file(s, shares, "a.mp3", 100);
  // Must be in place before the submit below. The last entry there has the right name and size, so
  // this record alone earns it reject 4.
  s.session().failed_proof_roots.insert(hash_root_of(9));

  // A malformed request queued first is answered first, even though it needs no writer.
  queue_share_reply_code(s.session(), 1);
  // The published file is a.mp3 with size 100. The first entry matches and gives no line, size 5
  // gives reject 3, the unpublished b.mp3 gives reject 2 and the root with the failed proof gives
  // reject 4.
  submit_share_hashes(s.session(), {AttachEntry{"a.mp3", 100, hash_root_of(1)},
                                    AttachEntry{"a.mp3", 5, hash_root_of(2)},
                                    AttachEntry{"b.mp3", 1, hash_root_of(3)},
                                    AttachEntry{"a.mp3", 100, hash_root_of(9)}});
  // Two entries for five outcomes: the malformed request has its own, and the four attaches share
  // one because they were submitted together.
  ASSERT_EQ(s.session().pending_replies.size(), 2U);
  // The head entry needs no writer, so this wait sends it at once and leaves the attach entry in
  // the queue.
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_EQ(s.session().pending_replies.size(), 1U);
  // Drives the share runtime until the real writer has answered, so that the next wait finds the
  // reply ready and has nothing else to return for.
  shares.drive_until([&] {
    PendingShareReply& front = s.session().pending_replies.front();
    return share_reply_ready(front);
  });
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_TRUE(s.session().pending_replies.empty());
  EXPECT_EQ(s.received(), frame_bytes(9275, "reject 1") + frame_bytes(9275, "reject 3 \"a.mp3\"") +
                              frame_bytes(9275, "reject 2 \"b.mp3\"") +
                              frame_bytes(9275, "reject 4 \"a.mp3\""));
}

TEST(SessionShareHashes, AnEarlierEntryHoldsBackALaterAnswer) {
  LoggedInSession s;
  auto [first_sender, first_receiver] = make_one_shot<XkpAttachAnswer>();
  auto [second_sender, second_receiver] = make_one_shot<XkpAttachAnswer>();
  for (auto* receiver : {&first_receiver, &second_receiver}) {
    // Ties the receiver to the session's bell before it is moved into the queue, so that a later
    // send can wake a session that is already waiting.
    receiver->attach(s.session().wake->bell());
    PendingShareReply entry;
    entry.results.push_back(XkpHashResult{0, receiver == &first_receiver ? "first" : "second"});
    // The receivers now belong to the queue while the senders stay with the test, which can thus
    // answer the entries in any order.
    entry.reply.emplace(std::move(*receiver));
    s.session().pending_replies.push_back(std::move(entry));
  }
  // The later entry is answered first, which is the case the queue has to hold back.
  ASSERT_TRUE(second_sender.send(writer_bytes({1})));
  // The wait serves the client's input, not the later entry.
  s.client_sends(frame_bytes(4, ""));
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_EQ(s.session().pending_replies.size(), 2U);
  EXPECT_EQ(s.received(), "");

  // Once the first entry has its answer, both are ready. Each wait takes one entry off the head,
  // so two calls are needed to empty the queue.
  ASSERT_TRUE(first_sender.send(writer_bytes({2})));
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_TRUE(s.session().pending_replies.empty());
  // The replies follow the queue and not the answers: byte 2 for the first entry gives reject 3,
  // then byte 1 for the second gives reject 2.
  EXPECT_EQ(s.received(), frame_bytes(9275, "reject 3 \"first\"") + frame_bytes(9275, "reject 2 \"second\""));
}

TEST(SessionShareHashes, ShareDoneAnswersTheWrittenFigures) {
  ShareRuntimeFixture shares;
  shares.start_real_writer();
  LoggedInSession s;
  attach_login_share(s, shares);
  publish_hash_file(s, shares, "a.mp3", 100);
  start_share_done(s.session());
  // start_share_done only queues the work. The figures exist once the writer has been driven, so
  // the wait comes after this.
  shares.drive_until([&] { return share_work_ready(s.session().pending_work.front()); });
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  // The figures match the one published file and its size of 100.
  EXPECT_EQ(s.received(), frame_bytes(9241, "1 100"));
  EXPECT_TRUE(s.lines_starting("KESTRUM_XKP_SHARE_DONE_FAILED").empty());
}

TEST(SessionShareHashes, ShareDoneWithoutAShareFailsAtOnce) {
  LoggedInSession s;
  start_share_done(s.session());
  // The failed work is ready without any share runtime to drive, so the wait returns straight
  // away. The client gets 9242 in place of 9241, and the reason goes only to the diagnostic line.
  EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(9242, "1"));
  EXPECT_EQ(s.lines_starting("KESTRUM_XKP_SHARE_DONE_FAILED"),
            std::vector<std::string>{"KESTRUM_XKP_SHARE_DONE_FAILED user=alice ip=127.0.0.1 "
                                     "error_id=share-unavailable\n"});
}

TEST(SessionShareHashes, FailedProofRecord) {
  LoggedInSession s;
  OperationEventCapture capture;
  // The capture replaces the session's recorder before the first record, so the events can be
  // compared in full.
  s.session().services.operation_events = capture.recorder();
  HashProofRecord record{hash_root_of(0xab), std::chrono::milliseconds(1250), 7, HashProofOutcome::Timeout};
  record_hash_proof_failed(s.session(), record);
  // The root is shortened in the event: sixteen hex digits, the first eight bytes, are written.
  // The 1250 ms duration appears as the plain number 1250, and the user name and address come from
  // the session.
  const std::vector<CapturedOperationEvent> expected = {
      {"transfer.hash_proof_failed",
       R"({"elapsedMs":1250,"ip":"127.0.0.1","piece":7,"result":"timeout",)"
       R"("root":"abababababababab","username":"alice"})"}};
  EXPECT_EQ(capture.events, expected);
  // From here the recorder refuses events. The failure does not reach the caller but becomes a
  // diagnostic line that names only the event, without its fields.
  capture.accept = false;
  record_hash_proof_failed(s.session(), record);
  EXPECT_EQ(s.lines_starting("KESTRUM_OPERATION_LOG_DEGRADED"),
            std::vector<std::string>{"KESTRUM_OPERATION_LOG_DEGRADED event=transfer.hash_proof_failed\n"});
}

} // namespace
} // namespace kestrum::testing
