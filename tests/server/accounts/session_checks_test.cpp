#include "accounts/session_checks.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/deny_list.hpp"
#include "accounts/login_consent_store.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class SessionChecksTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    auto denied = PasswordDenyList::with_store(*db_);
    ASSERT_TRUE(denied.replace_all({"letmein", "ｐａｓｓ"}).has_value());
    runtime_.password_deny_list = std::make_shared<const PasswordDenyList>(denied);
    runtime_.registry = harness_.registry;
    store_ = std::make_shared<LoginConsentStore>(*db_, nullptr);
    runtime_ = std::move(runtime_).with_login_consent(
        LoginConsentParts{make_live_consent_cell(consent_on(), "LoginIMBot"), store_});
  }

  static ConsentSettings consent_on() {
    ConsentSettings consent;
    consent.enabled = true;
    consent.body = "Say {phrase}";
    consent.accept_phrase = "I agree";
    return consent;
  }

  SessionHandle login(const std::string& name) {
    const SessionId id = test_session_id(harness_.next_id++);
    auto handle = harness_.reg().reserve(nick_key(name), id, 0);
    EXPECT_TRUE(handle.has_value());
    EXPECT_TRUE(harness_.reg().commit(harness_.commit_request(*handle, {.name = name})).has_value());
    return *handle;
  }

  testing::ScratchDir dir_;
  std::optional<Database> db_;
  RegistryHarness harness_;
  SessionRuntime runtime_;
  std::shared_ptr<LoginConsentStore> store_;
};

TEST_F(SessionChecksTest, NewPasswordMustDecodeDifferFromTheNameAndNotBeDenied) {
  struct PasswordCase {
    std::string password;
    bool utf8;
    bool acceptable;
  };
  const std::vector<PasswordCase> cases{
      {"s3cret!", true, true},
      {"ALICE", true, false},      // the name in other ASCII case
      {"alicé", true, true},       // differs in a non-ASCII character only
      {"alice1", true, true},      // longer than the name
      {"letmein", true, false},    // on the deny list
      {"LETMEIN", true, true},     // the deny list compares exact bytes
      {"ｐａｓｓ", true, false},   // a denied UTF-8 entry
      {"\x82\x6f\x82\x81\x82\x93\x82\x93", false, true},  // CP932 "Ｐａｓｓ": not an entry
      {"\x82\x90\x82\x81\x82\x93\x82\x93", false, false}, // CP932 "ｐａｓｓ", decoded first
      {"\xff\xfe", true, false},   // not UTF-8
  };
  for (const PasswordCase& entry : cases) {
    EXPECT_EQ(password_acceptable(runtime_, entry.password, "alice", entry.utf8), entry.acceptable)
        << entry.password;
  }
  SessionRuntime without_list;
  EXPECT_TRUE(password_acceptable(without_list, "letmein", "alice", true));
  EXPECT_FALSE(password_acceptable(without_list, "Alice", "alice", true));
}

TEST_F(SessionChecksTest, ConsentRepliesGoToThePseudoUserAndEndThePendingState) {
  const SessionHandle carol = login("Carol");
  EXPECT_TRUE(is_consent_pseudo_user(runtime_, "loginimbot"));
  EXPECT_FALSE(is_consent_pseudo_user(runtime_, "NickServ"));
  EXPECT_TRUE(login_consent_pending(runtime_, "Carol"));

  EXPECT_FALSE(record_consent_reply(runtime_, carol, "dave", "I agree"));
  EXPECT_TRUE(login_consent_pending(runtime_, "carol"));
  EXPECT_TRUE(record_consent_reply(runtime_, carol, "LOGINIMBOT", "ｉ　ａｇｒｅｅ"));
  EXPECT_FALSE(login_consent_pending(runtime_, "CAROL"));

  // Consent off: no pseudo-user, nothing pending, nothing recorded.
  SessionRuntime off = runtime_;
  off.consent = make_live_consent_cell(ConsentSettings{}, "LoginIMBot");
  EXPECT_FALSE(is_consent_pseudo_user(off, "LoginIMBot"));
  EXPECT_FALSE(login_consent_pending(off, "someone"));
  EXPECT_FALSE(record_consent_reply(off, carol, "LoginIMBot", "I agree"));
}

// The checks read the cell the settings control writes: a saved change holds at the
// next question, for the same runtime.
TEST_F(SessionChecksTest, ConsentChecksFollowTheLiveCell) {
  const SessionHandle dave = login("Dave");
  runtime_.consent.store(std::make_shared<const LiveConsent>(LiveConsent{{}, "LoginIMBot"}));
  EXPECT_FALSE(login_consent_pending(runtime_, "Dave"));
  EXPECT_FALSE(record_consent_reply(runtime_, dave, "LoginIMBot", "I agree"));

  // Switched on with another sender: the reply goes to the new pseudo-user only.
  runtime_.consent.store(std::make_shared<const LiveConsent>(LiveConsent{consent_on(), "TermsBot"}));
  EXPECT_TRUE(login_consent_pending(runtime_, "Dave"));
  EXPECT_FALSE(record_consent_reply(runtime_, dave, "LoginIMBot", "I agree"));
  EXPECT_TRUE(login_consent_pending(runtime_, "Dave"));
  EXPECT_TRUE(record_consent_reply(runtime_, dave, "termsbot", "I agree"));
  EXPECT_FALSE(login_consent_pending(runtime_, "Dave"));
}

TEST_F(SessionChecksTest, UnreadableConsentNeverHoldsAUserBack) {
  const SessionHandle erin = login("erin");
  {
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->exec("DROP TABLE login_consent").has_value());
  }
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture(
      [&lines](std::string_view line) { lines.emplace_back(line.substr(0, line.size() - 1)); });
  EXPECT_FALSE(login_consent_pending(runtime_, "erin"));
  EXPECT_TRUE(record_consent_reply(runtime_, erin, "LoginIMBot", "I agree"));
  EXPECT_EQ(lines, (std::vector<std::string>{"OPENNAP_CONSENT_DEGRADED error_id=state-unreadable",
                                             "OPENNAP_CONSENT_DEGRADED error_id=reply-not-recorded"}));
}

TEST_F(SessionChecksTest, ReservedNamesAndOnlineUsers) {
  (void)login("Carol");
  EXPECT_TRUE(is_user_online(runtime_, "CAROL"));
  EXPECT_FALSE(is_user_online(runtime_, "dave"));
  EXPECT_TRUE(name_is_reserved(runtime_, "NickServ"));
  EXPECT_FALSE(name_is_reserved(runtime_, "carol"));
}

} // namespace
} // namespace kestrum
