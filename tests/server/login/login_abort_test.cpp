/*
 * Compares the wording of aborted logins with literal text: the word for a reason code, the whole
 * diagnostic line, and the reason that a stage implies. One login_aborted_line overload takes a
 * stage value and derives the reason from it, the other takes the stage as text together with an
 * explicit reason. Everything here is plain string and number comparison, with no session,
 * database or sink involved.
 */
#include "login/login_abort.hpp"

#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LoginAbort, ReasonWordsByCode) {
  // The position in this array is the numeric code, so wrong_password is 0 and
  // account_storage_failed is 14. A word inserted out of enum order shifts every comparison after
  // it.
  const std::string_view words[] = {
      "wrong_password",
      "banned",
      "level",
      "access_restricted",
      "client",
      "common_password",
      "invalid_username",
      "duplicate",
      "server_full",
      "connection_limit",
      "reconnect_cooldown",
      "port",
      "account_disabled",
      "disconnected_during_login",
      "account_storage_failed",
      "session_registration_failed",
      "share_activation_failed",
      "other",
  };
  for (std::uint8_t code = 0; code < std::size(words); ++code) {
    // The unary plus promotes the 8-bit code to int, so a failure prints a number instead of a raw
    // character.
    EXPECT_EQ(login_abort_reason_word(static_cast<LoginAbortReason>(code)), words[code]) << +code;
  }
}

TEST(LoginAbort, LinesOfTheLoginPathsOwnStages) {
  struct Case {
    LoginAbortStage stage;
    std::string nick;
    std::string cause;
    std::string line;
  };
  // The last two rows hold the edge cases of the name: an empty one is printed as a dash, and a
  // newline becomes the four characters \x0a, which keeps one abort on one line.
  const Case cases[] = {
      {LoginAbortStage::LocalUserCount, "alice", "full",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=local-user-count "
       "reason=session_registration_failed cause=full"},
      {LoginAbortStage::Reservation, "alice", "missing",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=reservation "
       "reason=session_registration_failed cause=missing"},
      {LoginAbortStage::ChannelMembership, "alice", "activate",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=channel-membership "
       "reason=session_registration_failed cause=activate"},
      {LoginAbortStage::AccountLookup, "alice", "login account storage failed",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=account-lookup "
       "reason=account_storage_failed cause=login account storage failed"},
      {LoginAbortStage::RecordLogin, "alice", "x",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=record-login "
       "reason=account_storage_failed cause=x"},
      {LoginAbortStage::ShareActivation, "alice", "share-writer-queue-closed",
       "KESTRUM_LOGIN_ABORTED user=alice ip=10.0.0.5 stage=share-activation "
       "reason=share_activation_failed cause=share-writer-queue-closed"},
      {LoginAbortStage::Clock, "", "before-epoch",
       "KESTRUM_LOGIN_ABORTED user=- ip=10.0.0.5 stage=clock reason=other cause=before-epoch"},
      {LoginAbortStage::SuccessResponse, "bad\nnick", "x",
       "KESTRUM_LOGIN_ABORTED user=bad\\x0anick ip=10.0.0.5 stage=success-response reason=other "
       "cause=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(login_aborted_line(c.nick, "10.0.0.5", c.stage, c.cause).text(), c.line);
  }
  // Every own stage names an account, registry, share or other failure, never a refusal.
  for (std::uint8_t stage = 0; stage <= static_cast<std::uint8_t>(LoginAbortStage::Clock);
       ++stage) {
    const auto reason = login_abort_stage_reason(static_cast<LoginAbortStage>(stage));
    // Code 14 is the first word after the refusals 0 to 13 in the table above. Reservation gives
    // 15, ShareActivation 16 and Clock 17, for example. The loop ends at Clock, so a stage
    // numbered after it would go unchecked.
    EXPECT_GE(static_cast<int>(reason), 14) << +stage;
  }
  EXPECT_EQ(
      login_aborted_line("bob", "::1", "authenticate", LoginAbortReason::WrongPassword, "-").text(),
      "KESTRUM_LOGIN_ABORTED user=bob ip=::1 stage=authenticate reason=wrong_password cause=-");
}

} // namespace
} // namespace kestrum
