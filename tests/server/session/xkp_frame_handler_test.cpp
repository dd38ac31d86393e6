/*
 * Sends XKP extension frames to a server session and checks its replies, the state it keeps and
 * the diagnostic lines it writes. Tests that use run_xkp_session queue the whole client side
 * first, run the session until it ends and only then look at it. The punch result test calls
 * handle_xkp_frame directly instead, because it sets the phase and the pending identifiers itself.
 * An XkpLineCount has to exist before the session runs, since it sees only lines written during
 * its life.
 */
#include "session/xkp_frame_handler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/extension/xkp_hash.hpp"
#include "server/session/open_nap_session_harness.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;
using testing::SessionHarness;

// Counts the diagnostic lines of one event written while it lives.
class XkpLineCount {
public:
  explicit XkpLineCount(std::string event)
      : event_(std::move(event)), sink_([this](std::string_view line) {
          const std::lock_guard lock(mutex_);
          // The name must be followed by a space or a line end, so a longer event name that begins
          // with this one is not counted.
          if (line.starts_with(event_ + " ") || line.starts_with(event_ + "\n")) {
            ++count_;
          }
        }) {}
  [[nodiscard]] std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

private:
  std::string event_;
  // The callback and count() take the same lock, so a count can be read while another thread
  // writes a line.
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  // Declared last, so the sink is built after the members its callback uses and is gone before
  // they are destroyed.
  ScopedDiagnosticSink sink_;
};

const SessionError kXkpPeerClosed = SessionError::of(SessionError::Kind::PeerClosed);

// Sets the accept slots as an earlier negotiation would leave them. An empty list still gives an
// extended session, just one with no code accepted.
XkpFlags xkp_start_flags(std::initializer_list<XkpAccept> accepted) {
  XkpFlags flags;
  for (const XkpAccept code : accepted) {
    flags.accept[static_cast<std::size_t>(code)] = 1;
  }
  flags.extended = true;
  return flags;
}

// Runs a session that starts with `flags`, reads `client_bytes` and then the end of input.
struct XkpRun {
  // Kept alive after the run so that a test can inspect the state the session ended with.
  std::unique_ptr<OpenNapSession> session;
  SessionError end;
  std::vector<std::pair<std::uint16_t, std::string>> received;
};
XkpRun run_xkp_session(SessionHarness& h, const XkpFlags& flags, const std::string& client_bytes) {
  SessionStart start = h.start();
  start.xkp_flags = flags;
  XkpRun run{h.make(std::move(start)), SessionError{}, {}};
  // The input is complete and closed before the session runs. The run therefore ends with
  // PeerClosed once the frames are used up, unless a frame is rejected first.
  h.send(client_bytes);
  h.finish_sending();
  run.end = h.run(*run.session);
  run.received = testing::split_frame_pairs(h.received(*run.session));
  return run;
}

// The reply keeps the order of the hello, names 9203 once although it was sent twice, and leaves
// out 9999. The two later hellos get no reply and share one diagnostic line. Even the "0", which
// declines when it comes first, changes nothing here.
TEST(XkpFrameHandler, TheFirstFrameNegotiatesAndLaterHellosAreDroppedOnce) {
  XkpLineCount dropped("KESTRUM_UNKNOWN_FRAME_DROPPED");
  SessionHarness h;
  const std::string hello = frame_bytes(9200, "1 9203 9204 9203 9999 9400 9205 9270");
  auto run = run_xkp_session(h, xkp_start_flags({}), hello + frame_bytes(9200, "1 9290") +
                                                         frame_bytes(9200, "0"));
  EXPECT_EQ(run.end, kXkpPeerClosed);
  ASSERT_EQ(run.received.size(), 1U);
  const std::pair<std::uint16_t, std::string> accepted{9201, "1 9203 9204 9400 9205 9270"};
  EXPECT_EQ(run.received[0], accepted);
  const OpenNapSession& s = *run.session;
  EXPECT_TRUE(s.xkp.accepts(XkpAccept::LargePayloads));
  // 9290 came only in the second hello, so neither this flag nor the session's text mode may
  // change.
  EXPECT_FALSE(s.xkp.accepts(XkpAccept::Utf8Text));
  EXPECT_EQ(s.xkp.hash_on, 1U);
  EXPECT_EQ(s.xkp.capability_mask, 1U);
  EXPECT_FALSE(s.utf8);
  EXPECT_EQ(s.output.payload_limit, s.xkp_payload_limits[1]);
  EXPECT_TRUE(s.xkp_fingerprint_cell);
  EXPECT_TRUE(s.xkp_punch_table); // the loopback peer is IPv4
  EXPECT_EQ(dropped.count(), 1U);
}

// A well-formed first hello replaces the starting flags instead of adding to them, so features it
// does not name are switched off even when version 1 is accepted. A malformed one ends the session
// with MalformedLogin and gets no reply.
TEST(XkpFrameHandler, NegotiationOutcomes) {
  struct Case {
    const char* what;
    std::string hello;
    bool utf8_start;
    SessionError end;
    std::vector<std::pair<std::uint16_t, std::string>> received;
    // Naming 9290 turns UTF-8 on, but leaving it out does not turn it off for a session that began
    // that way.
    bool utf8_after;
  };
  const std::vector<Case> cases = {
      {"version 0 declines and clears", "0 9203", false, kXkpPeerClosed, {{9202, "1"}}, false},
      {"no codes", "1", false, kXkpPeerClosed, {{9201, "1"}}, false},
      {"9290 switches to UTF-8", "1 9290", false, kXkpPeerClosed, {{9201, "1 9290"}}, true},
      {"a UTF-8 session stays UTF-8", "1 9203", true, kXkpPeerClosed, {{9201, "1 9203"}}, true},
      {"trailing space", "1 9203 ", false,
       SessionError::rejected(ProtocolRejection::MalformedLogin), {}, false},
      {"version above 65535", "70000", false,
       SessionError::rejected(ProtocolRejection::MalformedLogin), {}, false},
  };
  for (const Case& c : cases) {
    SessionHarness h(testing::HarnessOptions{.utf8 = c.utf8_start});
    // Started with a fingerprint cell and a punch table: a decline removes both.
    auto run = run_xkp_session(h, xkp_start_flags({XkpAccept::Fingerprint, XkpAccept::Punch}),
                               frame_bytes(9200, c.hello));
    EXPECT_EQ(run.end, c.end) << c.what;
    EXPECT_EQ(run.received, c.received) << c.what;
    EXPECT_EQ(run.session->utf8, c.utf8_after) << c.what;
    // No expected reply marks the rejected hellos, and those leave the starting cell in place.
    if (!c.received.empty()) {
      EXPECT_FALSE(run.session->xkp_fingerprint_cell) << c.what;
      EXPECT_FALSE(run.session->xkp_punch_table) << c.what;
      EXPECT_FALSE(run.session->xkp.accepts(XkpAccept::Fingerprint)) << c.what;
    } else {
      EXPECT_TRUE(run.session->xkp_fingerprint_cell) << c.what;
    }
  }
}

// A valid fingerprint is held before the tested frame arrives, so the result shows whether that
// frame replaced or cleared it. A malformed frame clears it too, and writes one line, but the
// session carries on without a reply.
TEST(XkpFrameHandler, FingerprintDeclarations) {
  protocol::XkpHash digest{};
  digest.fill(0xc4);
  const std::string hex = protocol::xkp_hash_to_hex(digest);
  std::string upper = hex;
  // The bytes are 0xc4, so the text begins with a letter whose case can be changed. One uppercase
  // digit is enough to make the declaration malformed.
  upper[0] = 'C';
  struct Case {
    std::string payload; // sent after a valid declaration
    std::optional<protocol::XkpHash> held;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"declare " + hex, digest, false},
      {"withdraw", std::nullopt, false},
      {"withdraw ", std::nullopt, true},
      {"declare " + upper, std::nullopt, true},
      {"declare " + hex.substr(1), std::nullopt, true},
  };
  for (const Case& c : cases) {
    XkpLineCount malformed("KESTRUM_XKP_FINGERPRINT_MALFORMED");
    SessionHarness h;
    protocol::XkpHash first{};
    // Differs from the digest in the table, so a replaced fingerprint cannot be mistaken for this
    // one.
    first.fill(0x11);
    auto run = run_xkp_session(
        h, xkp_start_flags({XkpAccept::Fingerprint}),
        frame_bytes(9205, "declare " + protocol::xkp_hash_to_hex(first)) + frame_bytes(9205, c.payload));
    EXPECT_EQ(run.end, kXkpPeerClosed) << c.payload;
    EXPECT_TRUE(run.received.empty()) << c.payload;
    ASSERT_TRUE(run.session->xkp_fingerprint_cell);
    EXPECT_EQ(run.session->xkp_fingerprint_cell->fingerprint, c.held) << c.payload;
    EXPECT_EQ(malformed.count(), c.malformed ? 1U : 0U)
        << c.payload;
  }
}

// Without the Fingerprint code the session has no cell, and even a valid payload is dropped as
// unknown. Three frames give two lines because the repeated 9205 is reported once and 9270 adds
// its own.
TEST(XkpFrameHandler, WithoutACellAFingerprintIsAnUnknownFrame) {
  XkpLineCount dropped("KESTRUM_UNKNOWN_FRAME_DROPPED");
  SessionHarness h;
  auto run = run_xkp_session(h, xkp_start_flags({}), frame_bytes(9205, "withdraw") +
                                                         frame_bytes(9205, "withdraw") +
                                                         frame_bytes(9270, "punched a ok"));
  EXPECT_EQ(run.end, kXkpPeerClosed);
  EXPECT_TRUE(run.received.empty());
  EXPECT_EQ(dropped.count(), 2U);
}

// A punch result counts only from a logged-in session, for an identifier the server
// asked that session to punch, and only once.
TEST(XkpFrameHandler, PunchResultsOfALoggedInSession) {
  struct Case {
    const char* what;
    SessionPhase phase;
    std::string payload;
    std::vector<std::string> result_lines;
    bool still_pending;
  };
  const std::vector<Case> cases = {
      {"a pending identifier", SessionPhase::LoggedIn, "punched abc ok", {"KESTRUM_XKP_PUNCH_RESULT result=ok\n"},
       false},
      {"a failure", SessionPhase::LoggedIn, "punched abc fail", {"KESTRUM_XKP_PUNCH_RESULT result=fail\n"},
       false},
      {"an identifier never asked for", SessionPhase::LoggedIn, "punched xyz ok", {}, true},
      {"a malformed result", SessionPhase::LoggedIn, "punched abc maybe", {}, true},
      {"before login", SessionPhase::Login, "punched abc ok", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LoggedInSession s;
    s.session().set_phase(c.phase);
    s.session().xkp_punch_table = std::make_shared<XkpPunchTable>();
    // One time value serves both adding and counting, so elapsed time cannot affect the pending
    // count.
    const auto now = std::chrono::steady_clock::now();
    s.session().xkp_punch_table->tracker.add("abc", now);
    // Refused results also end in XkpFrameDone, so they differ from accepted ones only in the
    // lines written and the identifier left pending.
    const XkpFrameStep step = handle_xkp_frame(s.session(), testing::frame_of(9270, c.payload), false);
    EXPECT_TRUE(std::holds_alternative<XkpFrameDone>(step));
    EXPECT_EQ(s.lines_starting("KESTRUM_XKP_PUNCH_RESULT"), c.result_lines);
    EXPECT_EQ(s.session().xkp_punch_table->tracker.pending_count(now), c.still_pending ? 1U : 0U);
    // Before login the frame counts as unknown. After login a wrong or malformed result is ignored
    // without that line.
    EXPECT_EQ(s.lines_starting("KESTRUM_UNKNOWN_FRAME_DROPPED").size(),
              c.phase == SessionPhase::LoggedIn ? 0U : 1U);
  }
}

} // namespace
} // namespace kestrum
