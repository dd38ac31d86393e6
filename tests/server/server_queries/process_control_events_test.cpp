// Restart and reboot: who may ask, the remote-administration switch and password, and the
// audit rows. The process control is a fake: nothing restarts or reboots.

#include "server_queries/process_control_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"
#include "server/server_queries/server_query_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using testing::Frames;

// Sends restart and reboot requests through the shared fixture and judges them by three traces:
// the reply frames, the counters of the fake control and the rows in audit_events. The fake is
// handed to the runtime before a test body starts, so the counters a test reads are the ones the
// handlers raise. Restart is settled by the requester's level alone, while reboot also depends on
// stored settings, so a reboot test has to store a switch and a password hash first.
class ProcessControlTest : public testing::ServerQueryTest {
protected:
  std::shared_ptr<testing::FakeProcessControl> control =
      std::make_shared<testing::FakeProcessControl>();
  // Admin and Elite sit on either side of the border: the same request is refused for the first
  // and carried out for the second. Both logins run after the base constructor has set up the
  // runtime.
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});

  ProcessControlTest() { runtime.process_control = control; }

  testing::EventReplyRun restart(const SessionHandle& who) {
    return run(testing::run_bound_operation, SessionEventKind::SelfRestart, {who, 800, "anything"});
  }
  testing::EventReplyRun reboot(const SessionHandle& who, std::string payload) {
    return run(run_forced_reboot_event, SessionEventKind::ForcedReboot, {who, 8128, std::move(payload)});
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test carries on.
  void allow_remote_admin(bool allowed) {
    // The stored password has two words on purpose. The handler compares only the first word of
    // the payload, so even "open sesame" is tried as "open" and cannot match this hash.
    auto hash = hash_password("open sesame");
    ASSERT_TRUE(hash.has_value());
    store_settings([&](OpenNapRuntimeSettings& settings) {
      settings.remote_admin_ok = allowed;
      settings.remote_admin_password_hash = *hash;
    });
  }
  std::vector<std::string> audit_rows() {
    // Each row becomes one string, such as "elite server.restart server-process". The LIKE filter
    // keeps audit rows of other actions out of the comparison, and rowid gives the order of
    // insertion.
    Statement rows = db.prepare("SELECT actor || ' ' || action || ' ' || target FROM audit_events "
                                "WHERE action LIKE 'server.%' ORDER BY rowid");
    std::vector<std::string> out;
    while (rows.step().value_or(false)) {
      out.push_back(rows.read_text(0).value_or(""));
    }
    return out;
  }
};

TEST_F(ProcessControlTest, OnlyAnEliteRestartsTheServer) {
  EXPECT_EQ(restart(admin).frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(control->restarts, 0);
  // Empty frames mean that the request was handled and had nothing to send. That differs from
  // std::nullopt further down, where there is no answer at all.
  EXPECT_EQ(restart(elite).frames, Frames{});
  EXPECT_EQ(control->restarts, 1);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"elite server.restart server-process"}));
  // A restart that cannot start leaves the server running; the answer is the same.
  control->restart_failure = "failed to spawn new process: No such file or directory";
  EXPECT_EQ(restart(elite).frames, Frames{});
  // The handle outlives its session, so the next request comes from someone the registry no longer
  // knows.
  ASSERT_TRUE(reg().end_session(elite, false).has_value());
  const auto gone = restart(elite);
  EXPECT_EQ(gone.frames, std::nullopt);
  EXPECT_EQ(gone.completion, EventCompletion::RuntimeFailure);
}

// Walks through the gates one by one. A closed switch or too low a level answers 404, whereas a
// bad password gets an empty answer that looks the same as success; only the audit rows and the
// counters tell those two apart.
TEST_F(ProcessControlTest, RebootNeedsTheSwitchTheLevelAndThePassword) {
  allow_remote_admin(false);
  EXPECT_EQ(reboot(elite, "open").frames, (Frames{{404, "permission denied"}}));
  allow_remote_admin(true);
  // The switch is now on, so the level alone causes this refusal.
  EXPECT_EQ(reboot(admin, "open").frames, (Frames{{404, "permission denied"}}));
  // A wrong, missing or partial password: an empty answer, no audit row, no reboot.
  for (const char* payload : {"wrong", "", "   ", "open sesame"}) {
    EXPECT_EQ(reboot(elite, payload).frames, Frames{}) << payload;
  }
  EXPECT_TRUE(audit_rows().empty());
  // Checked once after every attempt above, so one reboot from any of them would show here.
  EXPECT_EQ(control->reboots, 0);
  EXPECT_EQ(control->restarts, 0);
}

TEST_F(ProcessControlTest, TheRightPasswordRebootsThroughTheControl) {
  // A one-word password, unlike the one allow_remote_admin stores, so the first word of "sesame
  // and more" matches it.
  auto hash = hash_password("sesame");
  ASSERT_TRUE(hash.has_value());
  store_settings([&](OpenNapRuntimeSettings& settings) {
    settings.remote_admin_ok = true;
    settings.remote_admin_password_hash = *hash;
  });
  // Only the first word is the password.
  EXPECT_EQ(reboot(elite, "sesame and more").frames, Frames{});
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"elite server.reboot host-os"}));
  EXPECT_EQ(control->reboots, 1);
}

TEST_F(ProcessControlTest, TheAuditEventFollowsOnlyAWrittenRow) {
  testing::OperationLogFixture logs;
  // The runtime gets its own OperationLog object copied from the fixture's, and what it writes is
  // still read back through logs.
  runtime.operation_log = std::make_shared<const OperationLog>(*logs.log);
  EXPECT_EQ(restart(elite).frames, Frames{});
  // The checks for an empty log further down count from here: the event of this first restart has
  // been taken and must not turn up again.
  const JsonValue event = logs.only_event();
  EXPECT_EQ(testing::member(event, "messageKey").to_json_text(), "\"audit.recorded\"");
  const std::string fields = testing::member(event, "fields").to_json_text();
  EXPECT_NE(fields.find("server.restart"), std::string::npos) << fields;
  EXPECT_NE(fields.find("server-process"), std::string::npos) << fields;

  // The audit table refuses the row: the line, no event, and the restart still starts.
  db.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  testing::CapturedLines lines;
  EXPECT_EQ(restart(elite).frames, Frames{});
  // Two, because the successful restart at the top of the test was counted as well.
  EXPECT_EQ(control->restarts, 2);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_SELF_RESTART_DEGRADED audit-write-failed\n"}));
  EXPECT_TRUE(logs.events().empty());

  auto hash = hash_password("sesame");
  ASSERT_TRUE(hash.has_value());
  // The trigger is still in place, so the reboot below meets the same refused audit row as the
  // restart did.
  store_settings([&](OpenNapRuntimeSettings& settings) {
    settings.remote_admin_ok = true;
    settings.remote_admin_password_hash = *hash;
  });
  // Drops the restart's line so that the reboot's line is compared alone.
  lines.lines.clear();
  EXPECT_EQ(reboot(elite, "sesame").frames, Frames{});
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_FORCED_REBOOT_DEGRADED audit-write-failed\n"}));
  EXPECT_TRUE(logs.events().empty());
}

} // namespace
} // namespace kestrum
