/*
 * Sends peer-to-peer delivery events from dan and checks what can hold back a download before it
 * reaches sam: shares still being registered, an unmet share requirement and a flood verdict. Each
 * test sets up one of these on the runtime and then calls admit, which returns the frames dan gets
 * back; sam's terminal shows what was passed on. Types 203 and 500 are the plain and the
 * firewalled download, 609 is the answer of an uploader.
 */
#include "login/transfers/transfer_admission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/return_routes.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/egress/user_egress.hpp"
#include "login/after_login/share_requirement.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using AdmittedFrames = std::vector<DecodedFrame>;

// Returns the same result to every call and counts the calls, so a test can tell a request that
// passed the requirement from one that never asked.
class FixedShareRequirement final : public ShareRequirementCheck {
public:
  ShareRequirementResult result;
  mutable int asked = 0;
  boost::asio::awaitable<ShareRequirementResult> check(const SessionRuntime&, SessionHandle,
                                                       std::string, ShareGate gate) const override {
    // Checked inside the double because the gate is not visible in the frames that a test
    // compares.
    EXPECT_EQ(gate, ShareGate::BrowseQueue);
    ++asked;
    co_return result;
  }
};

class DemotingFlood final : public TransferFloodCheck {
public:
  TransferFloodVerdict check(std::string_view, bool, bool) override {
    return {TransferFloodKind::Demote, 0};
  }
};

// The harness is a base class, so its registry exists before the constructor body uses it and
// before any member is set up.
class TransferAdmissionTest : public ::testing::Test, public DeliveryHarness {
protected:
  SessionRuntime runtime;
  TestTerminal dan;
  TestTerminal sam;

  TransferAdmissionTest() {
    testing::set_up_event_runtime(runtime, registry);
    // Shares the registry with the terminals connected below, which lets relayed frames reach
    // them. 2048 is the payload limit.
    runtime.egress = std::make_shared<UserEgress>(registry, nullptr, 2048);
    dan = connect({.name = "dan"});
    sam = connect({.name = "sam"});
  }

  // The reply to `type` with `payload` from dan; none when the event was abandoned.
  std::optional<AdmittedFrames> admit(std::uint16_t type, std::string_view payload) {
    testing::EventReplyRun answer = testing::run_event_reply(
        io,
        testing::frame_event(SessionEventKind::P2pDelivery,
                             {.sender = dan.handle, .type = type, .payload = std::string(payload)}),
        [&](SessionEvent event) {
          return run_p2p_delivery_event(runtime, nullptr, std::move(event));
        });
    // An abandoned event completes as well, so completion alone does not tell the outcomes apart.
    // An empty list means handled without a reply; no value means abandoned.
    EXPECT_EQ(answer.completion, EventCompletion::Completed);
    return std::move(answer.frames);
  }
};

TEST_F(TransferAdmissionTest, ADownloadWaitsForTheSendersSharesToBeRegistered) {
  // Being in this set marks dan's session as one whose shares are still being registered.
  runtime.tracked_sessions->sessions.insert(dan.handle);
  const std::string notice = render_shares_registering_notice(ProtocolLanguage::English, true);
  for (const std::uint16_t type : {203, 500}) {
    SCOPED_TRACE(type);
    // The order matters: first a 609 that repeats the request, then the notice with the reason.
    EXPECT_EQ(admit(type, "sam \"f.mp3\""),
              (AdmittedFrames{{609, "sam \"f.mp3\""}, {404, notice}}));
  }
  EXPECT_TRUE(sam.take_frames().empty());
  // An upload answer is not held back: sam's request for dan's file is answered.
  record_return_route(*runtime.egress, "sam", LocalReturnRoute{sam.handle}, "dan", "f.mp3");
  // dan is answering here, so nothing comes back to him. sam receives the same file with the name
  // changed from the addressee to the sender, "sam" to "dan".
  EXPECT_EQ(admit(609, "sam \"f.mp3\""), AdmittedFrames{});
  EXPECT_EQ(sam.take_frames(), (AdmittedFrames{{609, "dan \"f.mp3\""}}));
}

TEST_F(TransferAdmissionTest, TheShareRequirementRefusesOnlyPlainDownloads) {
  struct Case {
    const char* what;
    std::uint8_t verdict;
    // Hides the refusal for verdict 0 only. The download is still stopped in that case: dan gets
    // an empty list and sam gets nothing.
    bool error_notices_off;
    bool answered;
  };
  const Case cases[] = {
      {"too few files", 0, false, true},
      {"too few files, hidden with the ERROR mode off", 0, true, false},
      {"too little size, even with the ERROR mode off", 1, true, true},
      {"both, even with the ERROR mode off", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto requirement = std::make_shared<FixedShareRequirement>();
    requirement->result = ShareRequirementResult{5, 1000, 1024, 20480, c.verdict};
    runtime.share_requirement = requirement;
    // Written for each row, since dan's entry lives on between rows and would keep the previous
    // setting.
    SessionRegistryTestAccess::edit(reg(), dan.handle, [&](SessionEntry& entry) {
      entry.record->identity.error_notice_off = c.error_notices_off;
    });
    // Rendered by the production function, so this test pins when the refusal is sent and not how
    // it is worded.
    const std::string refusal = render_share_requirement_refusal(
        ProtocolLanguage::English, ProtocolTextKey::POINT_SHARE_OPERATION_DOWNLOAD, std::nullopt,
        requirement->result, true);
    const AdmittedFrames expected =
        c.answered ? AdmittedFrames{{404, refusal}} : AdmittedFrames{};
    EXPECT_EQ(admit(203, "sam \"f.mp3\""), expected);
    EXPECT_TRUE(sam.take_frames().empty());
    // A firewalled download does not pass the gate.
    EXPECT_EQ(admit(500, "sam \"f.mp3\""), AdmittedFrames{});
    // Two downloads were sent but the requirement was asked once, for the 203. Draining sam
    // afterwards removes what the 500 delivered, so the next row starts with nothing waiting.
    EXPECT_EQ(requirement->asked, 1);
    (void)sam.take_frames();
  }
  // A requirement that could not be evaluated abandons the request.
  auto failing = std::make_shared<FixedShareRequirement>();
  failing->result.verdict = kShareRequirementNotEvaluated;
  runtime.share_requirement = failing;
  EXPECT_FALSE(admit(203, "sam \"f.mp3\"").has_value());
}

TEST_F(TransferAdmissionTest, AFloodVerdictsFrameFollowsTheRelaysFrames) {
  auto context = std::make_shared<TransferContext>();
  context->flood = std::make_shared<DemotingFlood>();
  runtime.transfer = context;
  // The frame of the verdict is the whole reply, and the request itself is not passed on to sam.
  EXPECT_EQ(admit(203, "sam \"f.mp3\""),
            (AdmittedFrames{{404, "Your user level is being set to Leech."}}));
  EXPECT_TRUE(sam.take_frames().empty());
}

} // namespace
} // namespace kestrum
