/*
 * Pins the text of the abort line and the reason words and codes behind it. A stage of the login
 * path yields both its stage word and its reason, and these go with nick, address and cause into
 * one line. Other callers may pass a stage word and a reason directly, which the last check
 * covers.
 */
#include "login/refusals/login_abort.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LoginAbort, ReasonWordsByCode) {
  // The codes are those of the login outcome; a word never moves to another code.
  struct Case {
    std::uint8_t code;
    std::string_view word;
  };
  const Case cases[] = {
      {0, "wrong_password"},
      {1, "banned"},
      {2, "level"},
      {3, "access_restricted"},
      {4, "client"},
      {5, "common_password"},
      {6, "invalid_username"},
      {7, "duplicate"},
      {8, "server_full"},
      {9, "connection_limit"},
      {10, "reconnect_cooldown"},
      {11, "port"},
      {12, "account_disabled"},
      {13, "disconnected_during_login"},
      {14, "account_storage_failed"},
      {15, "session_registration_failed"},
      {16, "share_activation_failed"},
      {17, "other"},
  };
  for (const Case& c : cases) {
    // The unary plus turns the 8-bit code into an int, so a failure prints a number and not a
    // character.
    EXPECT_EQ(login_abort_reason_word(static_cast<LoginAbortReason>(c.code)), c.word) << +c.code;
  }
}

// The abort line of one of the login path's own stages, as LoginTrace writes it.
DiagnosticLine own_stage_line(std::string_view nick, std::string_view address,
                              LoginAbortStage stage, std::string_view cause) {
  // Word and reason are both derived from the same stage, so the two cannot disagree in the tables
  // below.
  return login_aborted_line(nick, address, login_abort_stage_word(stage),
                            login_abort_stage_reason(stage), cause);
}

TEST(LoginAbort, LinesOfTheLoginPathsOwnStages) {
  struct Case {
    LoginAbortStage stage;
    std::string cause;
    std::string rest; // the line after "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 "
  };
  // Several stages may share a reason: the first three all report session_registration_failed, and
  // the stage word tells them apart. A cause may contain spaces, as it is the last field of the
  // line.
  const Case cases[] = {
      {LoginAbortStage::LocalUserCount, "full",
       "stage=local-user-count reason=session_registration_failed cause=full"},
      {LoginAbortStage::Reservation, "missing",
       "stage=reservation reason=session_registration_failed cause=missing"},
      {LoginAbortStage::ChannelMembership, "activate",
       "stage=channel-membership reason=session_registration_failed cause=activate"},
      {LoginAbortStage::AccountLookup, "login account storage failed",
       "stage=account-lookup reason=account_storage_failed cause=login account storage failed"},
      {LoginAbortStage::RecordLogin, "x",
       "stage=record-login reason=account_storage_failed cause=x"},
      {LoginAbortStage::ShareActivation, "share-writer-queue-closed",
       "stage=share-activation reason=share_activation_failed cause=share-writer-queue-closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_stage_line("alice", "10.0.0.5", c.stage, c.cause).text(),
              "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 " + c.rest);
  }
  // A login without a nick, and a nick that would break the line.
  EXPECT_EQ(own_stage_line("", "10.0.0.5", LoginAbortStage::Clock, "before-epoch").text(),
            "KESTRUM_LOGIN_ABORTED user=- ip=10.0.0.5 stage=clock reason=other cause=before-epoch");
  // The newline in the nick must come out as the four characters \x0a, or one login would be
  // spread over two log lines.
  EXPECT_EQ(
      own_stage_line("bad\nnick", "10.0.0.5", LoginAbortStage::SuccessResponse, "x").text(),
      "KESTRUM_LOGIN_ABORTED user=bad\\x0anick ip=10.0.0.5 stage=success-response reason=other "
      "cause=x");
  // Every own stage names an account, registry, share or other failure, never a refusal.
  for (std::uint8_t stage = 0; stage <= static_cast<std::uint8_t>(LoginAbortStage::Clock);
       ++stage) {
    const auto reason = login_abort_stage_reason(static_cast<LoginAbortStage>(stage));
    // Codes 14 to 17 are the failure reasons, from account_storage_failed to other; lower codes
    // are refusals. The loop ends at Clock, so a stage numbered after it would not be checked.
    EXPECT_GE(static_cast<int>(reason), 14) << +stage;
  }
  EXPECT_EQ(
      login_aborted_line("bob", "::1", "authenticate", LoginAbortReason::WrongPassword, "-").text(),
      "KESTRUM_LOGIN_ABORTED user=bob ip=::1 stage=authenticate reason=wrong_password cause=-");
}

} // namespace
} // namespace kestrum
