// A logged-in session that negotiated 9330 hands its backup messages to the backup
// service and writes the replies; its first 9330 makes it a member whose end leaves the
// exchange.

#include "session/session_backup.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/session/open_nap_session_harness.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/settings_control_fixture.hpp"
#include "session/xkp_frame_handler.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum::session_backup_test {
namespace {

protocol::Frame backup_frame(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

// Gives each test a session that already counts as having negotiated backup storage, with a
// running service over a scratch directory. Members are destroyed in reverse order, so the session
// goes first, then the service pointer, and the directory last.
class SessionBackupTest : public ::testing::Test {
protected:
  SessionBackupTest() {
    VwbBackupSettings settings;
    settings.enabled = true;
    service_ = VwbBackupService::create(dir_.path(), settings, {});
    OpenNapSession& session = fixture_.session();
    // Sets the negotiated result directly, so the tests need no 9200 exchange before they send
    // backup messages.
    session.xkp.accept[static_cast<std::size_t>(XkpAccept::BackupStorage)] = 1;
    session.services.vwb_backup = service_;
    // Taken after the service was created with backups enabled; flags made from a null or unopened
    // service would get every 9330 refused with code 3.
    session.xkp_backup_flags = make_extension_backup_flags(service_);
  }

  // The extension step's decision and, for a backup message, the frames it wrote.
  std::vector<std::pair<std::uint16_t, std::string>> deliver(protocol::Frame frame) {
    XkpFrameStep step = handle_xkp_frame(fixture_.session(), frame, false);
    auto* backup = std::get_if<XkpFrameBackup>(&step);
    // A frame that is not passed on as a backup message yields an empty list, so the callers'
    // checks for exactly one reply fail instead of reading a missing element.
    if (backup == nullptr) {
      return {};
    }
    protocol::Frame request = std::move(backup->frame);
    const SessionStep written =
        fixture_.run([&] { return serve_backup_message(fixture_.session(), std::move(request)); });
    EXPECT_EQ(written, SessionStep::Continue);
    return testing::split_frame_pairs(fixture_.received());
  }

  testing::ScratchDir dir_;
  std::shared_ptr<VwbBackupService> service_;
  testing::LoggedInSession fixture_;
};

TEST_F(SessionBackupTest, TheFirst9330JoinsAndTheEndLeaves) {
  OpenNapSession& session = fixture_.session();
  // A 9340 sent before any 9330 is refused with a 9339 that echoes the request: code 2, the type
  // 9340, then the 32-character id. The session must stay outside the exchange, with no leave to
  // run at its end.
  const auto refused = deliver(backup_frame(9340, std::string(32, 'a')));
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0],
            (std::pair<std::uint16_t, std::string>{9339, "2 9340 " + std::string(32, 'a')}));
  EXPECT_FALSE(session.xkp_backup_member) << "only a 9330 joins";
  EXPECT_FALSE(session.closing.backup_leave);

  const auto listing = deliver(backup_frame(9330, std::string(32, 'c') + " 100"));
  ASSERT_EQ(listing.size(), 1U);
  EXPECT_EQ(listing[0].first, 9336);
  // Only the end of the listing is compared: it must close with the entry of this session's own
  // user, alice.
  EXPECT_TRUE(listing[0].second.ends_with(" alice - -")) << listing[0].second;
  EXPECT_TRUE(session.xkp_backup_member);
  ASSERT_TRUE(session.closing.backup_leave);

  // The leave is moved out and run by hand, in place of the session's end; nullopt means that it
  // succeeded.
  auto leave = std::move(session.closing.backup_leave);
  const std::optional<std::string> failed = fixture_.run([&] { return leave(); });
  EXPECT_EQ(failed, std::nullopt);
  // The same request as at the start must get the same refusal, as if the session had never
  // joined.
  EXPECT_EQ(deliver(backup_frame(9340, std::string(32, 'a'))).at(0).second,
            "2 9340 " + std::string(32, 'a'))
      << "the leave removed the session's record";
}

// The registry flag recorded when the session negotiated goes with its requests: a
// session that negotiated before the registry was open is refused with code 3, also
// after it opened; one that negotiated after is served.
TEST_F(SessionBackupTest, TheFlagRecordedAtTheNegotiationDecidesTheInventoryRequest) {
  OpenNapSession& session = fixture_.session();
  const std::string inventory = std::string(32, 'c') + " 100";
  VwbBackupSettings off;
  const auto unopened = VwbBackupService::create(dir_.path(), off, {});
  struct Case {
    const char* name;
    ExtensionBackupFlags flags;
    // Empty means that the request is served with a 9336 listing; otherwise this is the full text
    // of the 9339 refusal.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"never recorded", ExtensionBackupFlags{}, "3 9330"},
      {"recorded without a service", make_extension_backup_flags(nullptr), "3 9330"},
      {"recorded before the registry opened", make_extension_backup_flags(unopened), "3 9330"},
      {"recorded with the registry open", make_extension_backup_flags(service_), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the flags change between cases. The session keeps service_, whose registry is open, so
    // a refusal can come only from what was recorded.
    session.xkp_backup_flags = c.flags;
    const auto replies = deliver(backup_frame(9330, inventory));
    ASSERT_EQ(replies.size(), 1U);
    if (c.reply.empty()) {
      EXPECT_EQ(replies[0].first, 9336);
    } else {
      EXPECT_EQ(replies[0], (std::pair<std::uint16_t, std::string>{9339, c.reply}));
    }
    // The registry keeps a session's record with the flag of its first request: leave.
    ASSERT_TRUE(session.closing.backup_leave);
    auto leave = std::move(session.closing.backup_leave);
    EXPECT_EQ(fixture_.run([&] { return leave(); }), std::nullopt);
    // Makes the next case's 9330 count as a first one again, so that it joins anew with that
    // case's flags and sets a new leave.
    session.xkp_backup_member = false;
  }
}

// Negotiating records the flags once, from the session's backup service.
TEST_F(SessionBackupTest, TheFirstNegotiationRecordsTheBackupFlags) {
  OpenNapSession& session = fixture_.session();
  // The fixture has already recorded flags, so they are put back to the unrecorded state before
  // the first negotiation.
  session.xkp_backup_flags = ExtensionBackupFlags{};
  XkpNegotiation negotiation;
  apply_xkp_negotiation(session, negotiation);
  EXPECT_TRUE(session.xkp_backup_flags.resolved);
  EXPECT_TRUE(session.xkp_backup_flags.backup_enabled);
  EXPECT_TRUE(session.xkp_backup_flags.registry_flag);
  // Without a service a second recording would lose registry_flag. Finding it still set shows that
  // the second call kept the first result.
  session.services.vwb_backup = nullptr;
  apply_xkp_negotiation(session, negotiation);
  EXPECT_TRUE(session.xkp_backup_flags.registry_flag) << "recorded once";
}

// Takes away one condition at a time: first the service, with the negotiation in place, then the
// negotiation, with the service restored. Either lack makes the frame end as done rather than as a
// backup message, and neither attempt makes the session a member.
TEST_F(SessionBackupTest, BackupMessagesNeedTheNegotiationAndAService) {
  OpenNapSession& session = fixture_.session();
  const protocol::Frame inventory = backup_frame(9330, std::string(32, 'c') + " 100");
  session.services.vwb_backup = nullptr;
  EXPECT_TRUE(std::holds_alternative<XkpFrameDone>(handle_xkp_frame(session, inventory, false)));
  session.services.vwb_backup = service_;
  session.xkp.accept[static_cast<std::size_t>(XkpAccept::BackupStorage)] = 0;
  EXPECT_TRUE(std::holds_alternative<XkpFrameDone>(handle_xkp_frame(session, inventory, false)));
  EXPECT_FALSE(session.xkp_backup_member);
}

TEST_F(SessionBackupTest, NegotiationOffers9330WhileTheSlotsServiceIsEnabled) {
  OpenNapSession& session = fixture_.session();
  testing::AccountDatabase db;
  // The slot in the settings control starts empty, although session.services.vwb_backup is set.
  // The first check therefore shows that the offer depends on the slot and not on the session's
  // own pointer.
  session.services.settings_control = testing::default_settings_control(db.database(), "srv");
  session.xkp.extended = true;
  const protocol::Frame hello = backup_frame(9200, "1 9203 9274 9330");
  // False covers two outcomes: the step was no negotiation at all, or it was one that did not
  // accept backup storage. The true result in the middle shows that this hello can negotiate.
  const auto negotiated = [&] {
    XkpFrameStep step = handle_xkp_frame(session, hello, true);
    const auto* done = std::get_if<XkpFrameNegotiated>(&step);
    return done != nullptr && done->result.accepts(XkpAccept::BackupStorage);
  };
  EXPECT_FALSE(negotiated()) << "no service in the slot";
  session.services.settings_control->attach_backup_storage(service_);
  EXPECT_TRUE(negotiated());
  // Reopening with default settings switches off the service that is already attached. The same
  // hello is then answered differently without a new attach, so the state is read at each
  // negotiation.
  service_->open_registry(VwbBackupSettings{});
  EXPECT_FALSE(negotiated()) << "switched off";
}

} // namespace
} // namespace kestrum::session_backup_test
