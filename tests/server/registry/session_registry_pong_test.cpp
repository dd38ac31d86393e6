// The registry's pong mark, and the session driver that sets it: a logged-in session on
// a real loopback connection is sent a liveness probe through its outbox, writes it to
// its client and is given the client's 752.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_registry_end.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;

TEST(SessionRegistryPong, MarkIsKeptPerEntryAndNeverCleared) {
  RegistryHarness harness;
  const SessionHandle committed = harness.login({.name = "alice"});
  const SessionHandle other = harness.login({.name = "bob"});
  const SessionHandle reserved = harness.reserve_only("carol");
  const SessionHandle stale{committed.id, committed.generation + 1};

  EXPECT_FALSE(harness.reg().has_answered_ping(committed));
  EXPECT_FALSE(harness.reg().has_answered_ping(reserved));
  harness.reg().mark_answered_ping(stale); // another generation: not this entry
  EXPECT_FALSE(harness.reg().has_answered_ping(committed));
  harness.reg().mark_answered_ping(committed);
  harness.reg().mark_answered_ping(committed);
  harness.reg().mark_answered_ping(reserved);
  EXPECT_TRUE(harness.reg().has_answered_ping(committed));
  EXPECT_TRUE(harness.reg().has_answered_ping(reserved));
  EXPECT_FALSE(harness.reg().has_answered_ping(other));
  EXPECT_FALSE(harness.reg().has_answered_ping(stale));

  harness.reg().logical_disconnect(committed);
  ASSERT_TRUE(harness.reg().end_session(committed, false).has_value());
  EXPECT_FALSE(harness.reg().has_answered_ping(committed)); // gone
}

TEST(SessionRegistryPong, DriverAnswersTheProbeOnlyForTheExactWord) {
  struct Case {
    std::string payload;
    bool probe_answered;
    bool marked;
  };
  const Case cases[] = {
      {"SERVER", true, true},
      {"server", true, true},
      {"Server", true, true},
      {"server ", false, true},      // seven bytes: a keepalive answer, not the probe's
      {"server 12345", false, true}, // the keepalive ping's form
      {"bob", false, false},         // a pong to a user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.payload + "\"");
    RegistryHarness harness;
    const SessionHandle handle = harness.login({.name = "alice"});
    testing::LoggedInSession s;
    s.session().closing.registry_handle.emplace(harness.registry, handle);

    auto [signal, answer] = make_one_shot<bool>(s.executor());
    OutboxMessage probe;
    probe.kind = OutboxMessage::Kind::LivenessProbe;
    probe.frames.push_back(protocol::encode_frame(751, "server", 2048).value());
    probe.set_signal(std::make_shared<OneShotSender<bool>>(std::move(signal)));
    ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(probe)).status,
              OutboxSendStatus::Sent);
    // The driver writes the probe and keeps its reply pending...
    EXPECT_EQ(s.run([&] { return flush_outbox(s.session()); }), SessionStep::Continue);
    EXPECT_EQ(s.received(), frame_bytes(751, "server"));
    ASSERT_EQ(s.session().output.pending_probes.size(), 1U);
    // ...until the client's 752 comes in.
    EXPECT_EQ(s.route(testing::frame_of(752, c.payload)), SessionStep::Continue);
    EXPECT_EQ(s.session().output.pending_probes.empty(), c.probe_answered);
    EXPECT_EQ(harness.reg().has_answered_ping(handle), c.marked);
    if (c.probe_answered) {
      EXPECT_EQ(s.run([&] { return answer.wait(); }), std::optional<bool>(true));
    }
  }
}

} // namespace
} // namespace kestrum
