// Holder proofs of a logged-in session against a real share catalogue: the challenge
// after an attach, replies, time-outs, and what each outcome leaves behind.

#include "session/share_holder_proof.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/session/logged_in_share.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "server/vwb/owner_signing_key.hpp"
#include "server/vwb/registry_files.hpp"
#include "session/session_backup.hpp"
#include "session/session_routing.hpp"
#include "session/session_share_hashes.hpp"
#include "session/xkp_frame_handler.hpp"
#include "shares/runtime/share_root_requests.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/requests/owner_proof.hpp"
#include "vwb/service/vwb_backup_service.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::testing {
namespace {

using protocol::XkpHash;

// The proven file: 100 bytes of 'x', published as "a.mp3".
const std::string kProvenData(100, 'x');

// Derived from the data, so the expected frames and log lines follow a change of kProvenData. The
// length 100 written out in the attach entries and proof frames does not follow and has to be
// changed with it.
XkpHash proven_root() { return *test_xkp::xkp_root_of(kProvenData); }

// Runs a session step to its end while the share runtime is driven too.
template <class Make>
auto run_with_shares(LoggedInSession& s, ShareRuntimeFixture& shares, Make make) {
  using Result = typename decltype(make())::value_type;
  // Stays empty until the step completes, so it serves both as the finished flag and as storage
  // for a result that need not be default-constructible.
  std::optional<Result> result;
  boost::asio::co_spawn(s.executor(), make(), [&](std::exception_ptr error, Result value) {
    if (error) {
      // Thrown from the completion handler, so an exception in the step leaves through run_for and
      // fails the test instead of leaving the loop below waiting for a result.
      std::rethrow_exception(error);
    }
    result.emplace(std::move(value));
  });
  // The step may wait for an answer from the share runtime, which s.run alone does not drive. The
  // predicate therefore gives the session 1 ms slices between the runtime's own turns until the
  // result is there.
  shares.drive_until([&] {
    s.run_for(std::chrono::milliseconds(1));
    return result.has_value();
  });
  return std::move(*result);
}

// A session with an open share holding "a.mp3", with its root attached when `rooted`.
struct ProofSession {
  // The order matters: the writer has to run before the share is attached, the share has to be
  // open before the file is published, and the file has to exist before a root can be attached to
  // it.
  explicit ProofSession(bool rooted, LoggedInSessionOptions options = {}) : s(options) {
    shares.start_real_writer();
    attach_login_share(s, shares);
    publish_hash_file(s, shares, "a.mp3", static_cast<std::int64_t>(kProvenData.size()));
    s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::HashRequests)] = 1;
    // The hook captures this, so a ProofSession must stay where it was built; the tests keep it as
    // a local.
    s.session().services.operation_events = [this](OperationEventKind kind) {
      events.emplace_back(operation_event_key(kind));
      return true;
    };
    if (rooted) {
      // This attach goes straight to the runtime and not through submit_share_hashes, so no reply
      // to it lands in the session's pending_replies.
      std::variant<share_command::RootClear, share_command::RootAttach> change =
          share_command::RootAttach{{ShareRootItem{"a.mp3", 100, proven_root()}}};
      auto attached = shares.run(
          [&] { return send_root_update(shares.runtime(), s.handle(), std::move(change)); });
      EXPECT_TRUE(attached.has_value());
    }
  }

  // The roots the catalogue still offers for a proof.
  bool root_still_attached() {
    // A failed request and an answer without a share both read as false.
    auto picked = shares.run([&] { return pick_rooted_share(shares.runtime(), s.handle(), 0); });
    return picked && picked->has_value();
  }

  // Declared before the session, so it is built first and destroyed last: the session holds a
  // handle to a share that lives in here.
  ShareRuntimeFixture shares;
  LoggedInSession s;
  std::vector<std::string> events;
};

// Feeds finished proof records straight to prove_share_holder, with no challenge sent, so each
// outcome can be checked apart from the frame exchange.
TEST(ShareHolderProof, EachOutcomeIsLoggedAndFailuresRemoveTheRoot) {
  const std::string hex = protocol::xkp_hash_to_hex(proven_root());
  struct Row {
    const char* name;
    HashProofOutcome outcome;
    bool rooted;
    std::string removed_line; // empty: nothing sent
    HolderProofVerdict verdict;
  };
  // The number after "removed" tells the client the reason: 1 for a mismatch, 2 for absent, 3 for
  // a timeout. The verdict is coarser, as absent and timeout both give Missing. In the last row
  // the outcome is a failure, but there is no root to remove, so nothing is sent.
  const std::vector<Row> rows = {
      {"ok", HashProofOutcome::Ok, true, "", HolderProofVerdict::Proven},
      {"mismatch", HashProofOutcome::Mismatch, true, "removed 1 " + hex,
       HolderProofVerdict::Mismatch},
      {"absent", HashProofOutcome::Absent, true, "removed 2 " + hex, HolderProofVerdict::Missing},
      {"timeout", HashProofOutcome::Timeout, true, "removed 3 " + hex, HolderProofVerdict::Missing},
      {"no file carries the root any more", HashProofOutcome::Absent, false, "",
       HolderProofVerdict::NothingRemoved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProofSession p(row.rooted);
    const HashProofRecord record{proven_root(), std::chrono::milliseconds(1250), 0, row.outcome};
    const HolderProofReport report =
        run_with_shares(p.s, p.shares, [&] { return prove_share_holder(p.s.session(), record); });
    EXPECT_EQ(report.step, SessionStep::Continue);
    EXPECT_EQ(report.verdict, row.verdict);
    // The log line comes with each outcome, good or bad. It carries the first 16 hex digits of the
    // root, while the frame to the client carries the whole root.
    EXPECT_EQ(p.s.lines_starting("KESTRUM_XKP_HASH_PROOF"),
              std::vector<std::string>{"KESTRUM_XKP_HASH_PROOF user=alice ip=127.0.0.1 result=" +
                                       std::string(hash_proof_outcome_word(row.outcome)) + " root=" +
                                       hex.substr(0, 16) + " piece=0 elapsed_ms=1250\n"});
    // The frame, the entry in failed_proof_roots and the operation event go together: either a
    // root was removed and all three happen, or none does.
    const bool removed = !row.removed_line.empty();
    EXPECT_EQ(p.s.received(), removed ? frame_bytes(9275, row.removed_line) : "");
    EXPECT_EQ(p.s.session().failed_proof_roots.contains(proven_root()), removed);
    EXPECT_EQ(p.events, removed ? std::vector<std::string>{"transfer.hash_proof_failed"}
                                : std::vector<std::string>{});
    // This holds for the unrooted row too: its outcome is Absent and there was no root to begin
    // with, so both sides are false.
    EXPECT_EQ(p.root_still_attached(), row.outcome == HashProofOutcome::Ok);
  }
}

TEST(ShareHolderProof, WithoutAHealthyShareNothingIsRemoved) {
  LoggedInSession s;
  const HashProofRecord record{proven_root(), std::chrono::milliseconds(5), 3, HashProofOutcome::Mismatch};
  // No share is attached, so the step has no runtime to wait for and the plain run is enough.
  const HolderProofReport report = s.run([&] { return prove_share_holder(s.session(), record); });
  EXPECT_EQ(report.verdict, HolderProofVerdict::NothingRemoved);
  EXPECT_EQ(s.received(), "");
  EXPECT_TRUE(s.session().failed_proof_roots.empty());
  EXPECT_EQ(s.lines_starting("KESTRUM_XKP_HASH_PROOF").size(), 1U);
}

TEST(ShareHolderProof, AShareErrorDuringTheRemovalCountsAsNothingRemoved) {
  ShareRuntimeFixture shares; // the scripted writer: every request fails
  // Answers each writer request with a transaction failure, so the removal reaches storage and
  // fails there rather than finding nothing to remove.
  shares.scripted().answer = [](ShareWriterRequest&) {
    return ShareWriterReply{ShareWriterReply::Kind::Failed,
                            ShareStepFailure{"remove-root", ShareStorageFailureClass::Transaction}};
  };
  LoggedInSession s;
  attach_login_share(s, shares);
  const HashProofRecord record{proven_root(), std::chrono::milliseconds(5), 0, HashProofOutcome::Absent};
  const HolderProofReport report =
      run_with_shares(s, shares, [&] { return prove_share_holder(s.session(), record); });
  EXPECT_EQ(report.step, SessionStep::Continue);
  EXPECT_EQ(report.verdict, HolderProofVerdict::NothingRemoved);
  EXPECT_EQ(s.received(), "");
  // A root that could not be removed must not be remembered as failed, because a remembered root
  // is refused when the client attaches it again.
  EXPECT_TRUE(s.session().failed_proof_roots.empty());
  const std::vector<std::string> degraded = s.lines_starting("KESTRUM_XKP_HASH_DEGRADED");
  ASSERT_EQ(degraded.size(), 1U);
  // rfind with position 0 tests for a prefix. The comparison stops after "share-", leaving the
  // rest of the error id open.
  EXPECT_EQ(degraded[0].rfind("KESTRUM_XKP_HASH_DEGRADED user=alice ip=127.0.0.1 error_id=share-", 0), 0U)
      << degraded[0];
}

TEST(ShareHolderProof, AnEndedSessionLeavesThePeriodicCount) {
  // The count is shared by the sessions of the process, so the test compares with the value it
  // found instead of assuming zero.
  const std::uint64_t before = periodic_proof_sessions();
  {
    LoggedInSession s;
    s.session().holder_proof.schedule_periodic(HolderProofState::Clock::now());
    // Scheduling a second time must not count the session twice: one session adds 1 however often
    // it is scheduled, and its destruction at the end of the block takes that 1 away.
    s.session().holder_proof.schedule_periodic(HolderProofState::Clock::now());
    EXPECT_EQ(periodic_proof_sessions(), before + 1);
  }
  EXPECT_EQ(periodic_proof_sessions(), before);
}

TEST(ShareHolderProof, AnAttachIsChallengedAndAGoodProofKeepsTheRoot) {
  ProofSession p(false);
  OpenNapSession& session = p.s.session();
  // A 9277 before any challenge changes nothing and is not reported.
  EXPECT_TRUE(std::holds_alternative<XkpFrameDone>(
      handle_xkp_frame(session, frame_of(9277, "absent " + std::string(64, 'a') + " 0"), false)));
  EXPECT_TRUE(p.s.lines_starting("KESTRUM_UNKNOWN_FRAME_DROPPED").empty());

  // Submitting only starts the request. The runtime is driven until the reply is ready, and the
  // wait after that takes the reply, so that wait needs no driving of the shares.
  submit_share_hashes(session, {protocol::AttachEntry{"a.mp3", 100, proven_root()}});
  p.shares.drive_until([&] { return share_reply_ready(session.pending_replies.front()); });
  EXPECT_EQ(p.s.run([&] { return wait_logged_in(session); }), SessionStep::Continue);
  // Taking the attach reply only makes a challenge due; no 9276 is sent until a later wait.
  EXPECT_TRUE(session.holder_proof.first_due.has_value());

  // The next wait starts the challenge: a 100-byte file has one piece.
  EXPECT_EQ(run_with_shares(p.s, p.shares, [&] { return wait_logged_in(session); }),
            SessionStep::Continue);
  const std::string hex = protocol::xkp_hash_to_hex(proven_root());
  EXPECT_EQ(p.s.received(), frame_bytes(9276, hex + " 0"));
  ASSERT_TRUE(session.holder_proof.pending());

  // The reply names the root and piece 0 from the challenge and carries all 100 bytes, as the
  // single piece is the whole file.
  const XkpFrameStep step =
      handle_xkp_frame(session, frame_of(9277, "proof " + hex + " 0 0 100 " + kProvenData), false);
  const auto* proof = std::get_if<XkpFrameProof>(&step);
  ASSERT_NE(proof, nullptr);
  EXPECT_EQ(proof->outcome.outcome, HashProofOutcome::Ok);
  // The frame handler settles the challenge itself. prove_share_holder has not been called at this
  // point; it would only act on the outcome returned here.
  EXPECT_FALSE(session.holder_proof.pending());
  EXPECT_EQ(session.holder_proof.first_due, std::nullopt);
}

TEST(ShareHolderProof, AnUnansweredChallengeTimesOutAndTheRootCannotComeBack) {
  LoggedInSessionOptions options;
  options.proof_reply_timeout_secs = 0; // the deadline is the challenge itself
  ProofSession p(false, options);
  OpenNapSession& session = p.s.session();
  submit_share_hashes(session, {protocol::AttachEntry{"a.mp3", 100, proven_root()}});
  p.shares.drive_until([&] { return share_reply_ready(session.pending_replies.front()); });
  EXPECT_EQ(p.s.run([&] { return wait_logged_in(session); }), SessionStep::Continue);
  // The first wait took the attach reply and this one sends the challenge. Even with a timeout of
  // 0 the two do not merge: the time-out is handled by a further wait.
  EXPECT_EQ(run_with_shares(p.s, p.shares, [&] { return wait_logged_in(session); }),
            SessionStep::Continue);
  const std::string hex = protocol::xkp_hash_to_hex(proven_root());
  EXPECT_EQ(p.s.received(), frame_bytes(9276, hex + " 0"));

  // A reply for another root leaves the challenge pending.
  EXPECT_TRUE(std::holds_alternative<XkpFrameDone>(
      handle_xkp_frame(session, frame_of(9277, "absent " + std::string(64, 'b') + " 0"), false)));
  ASSERT_TRUE(session.holder_proof.pending());

  // The deadline has already passed, so this wait ends the challenge as a timeout. Removing the
  // root goes through the share runtime, which is why the shares are driven here as well.
  EXPECT_EQ(run_with_shares(p.s, p.shares, [&] { return wait_logged_in(session); }),
            SessionStep::Continue);
  EXPECT_EQ(p.s.received(), frame_bytes(9275, "removed 3 " + hex));
  ASSERT_EQ(p.s.lines_starting("KESTRUM_XKP_HASH_PROOF").size(), 1U);
  EXPECT_NE(p.s.lines_starting("KESTRUM_XKP_HASH_PROOF")[0].find("result=timeout"), std::string::npos);

  // Attaching the failed root again is refused for the rest of the session.
  submit_share_hashes(session, {protocol::AttachEntry{"a.mp3", 100, proven_root()}});
  // The refusal is ready without the share runtime, so nothing is driven between the submission
  // and this wait. The root is in failed_proof_roots since the timeout.
  EXPECT_EQ(p.s.run([&] { return wait_logged_in(session); }), SessionStep::Continue);
  EXPECT_EQ(p.s.received(), frame_bytes(9275, "reject 4 \"a.mp3\""));
}

// A registration of a shared file that waits for a proof of it (9334 parked) makes that
// file the next one the session is challenged on; the good proof answers it (9335).
TEST(ShareHolderProof, AParkedRegistrationIsProvedNextAndAnsweredAfterTheProof) {
  // The root is attached from the start but no proof of it has been given, which is the state that
  // makes the registration below wait.
  ProofSession p(true);
  OpenNapSession& session = p.s.session();
  ScratchDir dir;
  VwbBackupSettings settings;
  settings.enabled = true;
  VwbBackupServiceHooks hooks;
  // Time stands still for the service, so nothing in this test can expire or depend on how long it
  // runs.
  hooks.clock = [] { return std::int64_t{1'000'000}; };
  hooks.random = [](std::span<std::uint8_t> bytes) { // also the owner challenge: 32 bytes of 5a
    std::ranges::fill(bytes, 0x5a);
    return true;
  };
  const auto service = VwbBackupService::create(dir.path(), settings, {}, hooks);
  RegistryHarness online;
  const SessionHandle bob = online.login({.name = "bob", .data_port = 6699});
  service->install_sources(online.registry, p.shares.storage());
  session.services.vwb_backup = service;
  session.xkp.accept[static_cast<std::size_t>(XkpAccept::BackupStorage)] = 1;
  session.xkp_backup_flags = make_extension_backup_flags(service);
  // The frame handler does not serve backup messages; it hands the frame back and
  // serve_backup_message does the work. A failed ASSERT in here leaves only the lambda, so the
  // test body carries on after it.
  const auto deliver = [&](std::uint16_t type, std::string payload) {
    XkpFrameStep step = handle_xkp_frame(session, frame_of(type, std::move(payload)), false);
    auto* backup = std::get_if<XkpFrameBackup>(&step);
    ASSERT_NE(backup, nullptr);
    protocol::Frame request = std::move(backup->frame);
    EXPECT_EQ(p.s.run([&] { return serve_backup_message(session, std::move(request)); }),
              SessionStep::Continue);
  };

  // A connection of the test's own to the service's database, used to read the ledger key that the
  // signatures cover and to count the stored rows at the end.
  auto registry = open_vwb_connection(VwbBackupDatabase::in_data_root(dir.path()));
  ASSERT_TRUE(registry.has_value());
  const auto ledger = vwb_records::ledger_key(*registry);
  ASSERT_TRUE(ledger.has_value());
  BackupKey32 challenge{};
  // Has to match what hooks.random produces. The test builds the challenge itself instead of
  // parsing it from the service's reply, so changing one fill value without the other makes both
  // owner proofs fail.
  challenge.fill(0x5a);
  const auto signed_by = [&](const SigningKey& key) {
    return key.public_hex() + " " +
           key.sign_hex(owner_proof_message(OwnerProofMode::Proof, *ledger, challenge, std::nullopt));
  };

  // Another owner's device, reachable, gives the session's device its allowance.
  auto [bob_sender, bob_receiver] = make_session_outbox(p.s.executor(), 1'000'000);
  // Bob has no session fixture: his identity is put together by hand and his requests go directly
  // to the service. The replies come back from the call, so they never mix with what p.s receives.
  VwbSessionIdentity bob_identity;
  bob_identity.username = "bob";
  bob_identity.session = bob;
  bob_identity.outbox = bob_sender;
  bob_identity.payload_limit = 2048;
  bob_identity.flag = 1;
  const auto bob_sends = [&](std::uint16_t type, std::string payload) {
    return service->handle_client_request(bob_identity, frame_of(type, std::move(payload))).replies;
  };
  // The reply counts are asserted so that a broken setup stops here, and not later as a
  // registration that is refused for lack of allowance.
  ASSERT_EQ(bob_sends(9330, std::string(32, 'd') + " 5000").size(), 1U);
  ASSERT_EQ(bob_sends(9337, signed_by(SigningKey(0x22))).size(), 3U);

  // The session proves its owner key and serves its PC.
  deliver(9330, std::string(32, 'c') + " 5000");
  // Signed with a different key from bob's, so the service sees two owners; the allowance has to
  // come from a device of another owner.
  deliver(9337, signed_by(SigningKey(0x11)));
  // Reading received() also empties it, so the check after the 9334 sees only what that frame
  // caused.
  ASSERT_NE(p.s.received().find(frame_bytes(9352, "end 0")), std::string::npos)
      << "the owner proof was refused";

  // Shared and never proved: parked, nothing answered yet.
  const std::string hex = protocol::xkp_hash_to_hex(proven_root());
  const std::string object = repeated_hex("0a", 16);
  // The payload names the object, the root and the size, and the last two match the file published
  // as "a.mp3".
  deliver(9334, object + " " + hex + " 100");
  EXPECT_EQ(p.s.received(), "");

  // The next wait challenges that very file.
  EXPECT_EQ(run_with_shares(p.s, p.shares, [&] { return wait_logged_in(session); }),
            SessionStep::Continue);
  // This test never calls submit_share_hashes, so no attach reply has made a challenge due; the
  // parked registration is what brings this one about.
  EXPECT_EQ(p.s.received(), frame_bytes(9276, hex + " 0"));
  const XkpFrameStep step =
      handle_xkp_frame(session, frame_of(9277, "proof " + hex + " 0 0 100 " + kProvenData), false);
  const auto* proof = std::get_if<XkpFrameProof>(&step);
  ASSERT_NE(proof, nullptr);
  const HolderProofReport report = run_with_shares(
      p.s, p.shares, [&, outcome = proof->outcome] { return prove_share_holder(session, outcome); });
  EXPECT_EQ(report.step, SessionStep::Continue);
  EXPECT_EQ(report.verdict, HolderProofVerdict::Proven);
  // The 9335 repeats the object and root of the parked 9334, which lets the client match the late
  // answer to its request.
  EXPECT_EQ(p.s.received(), frame_bytes(9335, object + " " + hex + " 0"));
  // The answer does not show what was stored, so the tables are checked too: one object of kind
  // 'shared' and one holder for it, with no duplicate from the parking and the later answer.
  EXPECT_EQ(count_of(registry->raw(), "SELECT COUNT(*) FROM backup_objects WHERE kind = 'shared'"), 1);
  EXPECT_EQ(count_of(registry->raw(), "SELECT COUNT(*) FROM backup_share_holders"), 1);
}

} // namespace
} // namespace kestrum::testing
