#include "accounts/login_consent_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/main_database_fixture.hpp"

namespace kestrum {
namespace {

class RecordingConsentObserver final : public ConsentObserver {
public:
  void consent_changed(std::string_view username) override { names.emplace_back(username); }
  std::vector<std::string> names;
};

ConsentSettings consent_on() {
  ConsentSettings settings;
  settings.enabled = true;
  settings.body = "Say {phrase}";
  settings.accept_phrase = "I agree";
  return settings;
}

class LoginConsentStoreTest : public testing::MainDatabaseTest {
protected:
  void SetUp() override {
    MainDatabaseTest::SetUp();
    if (!HasFatalFailure()) {
      store_.emplace(*db_, observer_);
    }
  }

  ConsentStatus state(const ConsentSettings& settings, std::string_view name, std::int64_t now) {
    const auto status = load_login_consent_state(*store_, settings, name, now);
    EXPECT_TRUE(status.has_value());
    return status.value_or(ConsentStatus::NotRequired);
  }

  ConsentReplyOutcome reply(const ConsentSettings& settings, std::string_view name,
                            std::string_view text, std::int64_t now) {
    const auto outcome = record_login_consent_reply(*store_, settings, name, text, now);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(ConsentReplyOutcome::NotEnabled);
  }

  // "approved_at|mistyped|banned_until" of a user's row, "-" for NULL; "" without a row.
  std::string row(std::string_view name) {
    Connection connection = connect();
    auto select = connection.prepare(
        "SELECT approved_at, mistyped, banned_until FROM login_consent WHERE subject_key = ?1");
    EXPECT_TRUE(select.has_value());
    EXPECT_TRUE(select->bind_all(as_blob(consent_subject_key(name))).has_value());
    if (!select->step().value_or(false)) {
      return "";
    }
    const auto text = [&](int column) {
      const auto value = select->read_optional_int64(column);
      return value && *value ? std::to_string(**value) : std::string("-");
    };
    return text(0) + "|" + text(1) + "|" + text(2);
  }

  std::shared_ptr<RecordingConsentObserver> observer_ = std::make_shared<RecordingConsentObserver>();
  std::optional<LoginConsentStore> store_;
};

TEST(ConsentPhraseTest, NormalisesWidthsKanaMarksCaseAndBlanks) {
  struct PhraseCase {
    std::string text;
    std::string expected;
  };
  const std::vector<PhraseCase> cases{
      {"ｉ　ａｇｒｅｅ", "i agree"},   // full-width letters with an ideographic space
      {"  I AGREE ", "i agree"},        // case and surrounding blanks
      {"ＩＡＧＲＥＥ！", "iagree!"},    // full-width punctuation
      {"ｼｮｳﾀﾞｸｼﾏｽ", "ショウダクシマス"}, // voiced mark joins タ
      {"ﾊﾟﾋﾞﾌﾟｳﾞ", "パビプヴ"},         // semi-voiced and voiced marks, ウ with a mark
      {"ｱﾞ", "ア\u309B"},               // a voiced mark that joins nothing stays alone
      {"ﾏﾟ", "マ\u309C"},               // likewise the semi-voiced mark
      {"ﾞ ﾟ", "\u309B \u309C"},         // lone marks
      {"ｦｧｰﾝ", "ヲァーン"},             // the ends of the half-width range
      {"I agree.", "i agree."},
      {"承諾します", "承諾します"},       // other characters pass unchanged
  };
  for (const PhraseCase& entry : cases) {
    EXPECT_EQ(normalize_consent_phrase(entry.text), entry.expected) << entry.text;
  }
}

TEST_F(LoginConsentStoreTest, DisabledConsentIsNotRequiredAndWritesNothing) {
  ConsentSettings off = consent_on();
  off.enabled = false;
  EXPECT_EQ(state(off, "alice", 100), ConsentStatus::NotRequired);
  EXPECT_EQ(reply(off, "alice", "I agree", 100), ConsentReplyOutcome::NotEnabled);
  EXPECT_EQ(row("alice"), "");
  EXPECT_TRUE(observer_->names.empty());
}

TEST_F(LoginConsentStoreTest, AcceptanceMatchesNormalisedPhraseAndExpiresAfterRetention) {
  const ConsentSettings settings = consent_on();
  const std::int64_t t = 1'000'000;
  EXPECT_EQ(state(settings, "Alice", t), ConsentStatus::Pending);
  EXPECT_EQ(reply(settings, "Alice", "I agree.", t), ConsentReplyOutcome::Mistyped);
  EXPECT_EQ(row("alice"), "-|1|-");
  EXPECT_EQ(reply(settings, "Alice", "ｉ　ａｇｒｅｅ", t), ConsentReplyOutcome::Accepted);
  EXPECT_EQ(row("alice"), std::to_string(t) + "|0|-");
  EXPECT_EQ(observer_->names, (std::vector<std::string>{"Alice"}));

  // The row follows the name in any case; the acceptance lasts seven days to the second.
  EXPECT_EQ(state(settings, "ALICE", t + 7 * 86'400 - 1), ConsentStatus::Approved);
  EXPECT_EQ(state(settings, "alice", t + 7 * 86'400), ConsentStatus::Pending);

  // A Japanese phrase typed in half-width katakana matches its full-width form.
  ConsentSettings japanese = settings;
  japanese.accept_phrase = "ショウダクシマス";
  EXPECT_EQ(reply(japanese, "bob", "ｼｮｳﾀﾞｸｼﾏｽ", t), ConsentReplyOutcome::Accepted);
}

TEST_F(LoginConsentStoreTest, NinthWrongReplyBansAndEachLaterOneBansAgain) {
  const ConsentSettings settings = consent_on(); // 9 attempts, 24 hours
  const std::int64_t t = 5'000'000;
  ASSERT_EQ(reply(settings, "carol", "I agree", t), ConsentReplyOutcome::Accepted);
  observer_->names.clear();
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_EQ(reply(settings, "carol", "nope", t), ConsentReplyOutcome::Mistyped) << attempt;
  }
  EXPECT_EQ(row("carol"), std::to_string(t) + "|8|-"); // a wrong reply keeps the acceptance
  EXPECT_EQ(reply(settings, "carol", "nope", t), ConsentReplyOutcome::Banned);
  EXPECT_EQ(row("carol"), std::to_string(t) + "|9|" + std::to_string(t + 86'400));
  EXPECT_EQ(observer_->names, (std::vector<std::string>{"carol"}));

  // The ban hides the still valid acceptance, which shows again once the ban is over.
  EXPECT_EQ(state(settings, "carol", t + 86'399), ConsentStatus::Banned);
  EXPECT_EQ(state(settings, "carol", t + 86'400), ConsentStatus::Approved);
  EXPECT_TRUE(consent_owed(ConsentStatus::Banned));
  EXPECT_FALSE(consent_owed(ConsentStatus::Approved));

  // The tenth wrong reply, after the ban ended, bans again from its own time.
  const std::int64_t later = t + 90'000;
  EXPECT_EQ(reply(settings, "carol", "nope", later), ConsentReplyOutcome::Banned);
  EXPECT_EQ(row("carol"), std::to_string(t) + "|10|" + std::to_string(later + 86'400));
  // The right phrase during a ban ends it.
  EXPECT_EQ(reply(settings, "carol", "i agree", later + 1), ConsentReplyOutcome::Accepted);
  EXPECT_EQ(row("carol"), std::to_string(later + 1) + "|0|-");

  // Without mistype bans the count grows and no ban is written.
  ConsentSettings no_bans = settings;
  no_bans.mistype_ban_enabled = false;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(reply(no_bans, "dave", "nope", t), ConsentReplyOutcome::Mistyped);
  }
  EXPECT_EQ(row("dave"), "-|10|-");
}

TEST_F(LoginConsentStoreTest, ClearingRemovesOnlyTheAcceptanceAndTellsOnlyAChange) {
  const ConsentSettings settings = consent_on();
  ASSERT_EQ(reply(settings, "erin", "nope", 10), ConsentReplyOutcome::Mistyped);
  ASSERT_EQ(reply(settings, "erin", "I agree", 20), ConsentReplyOutcome::Accepted);
  ASSERT_EQ(reply(settings, "erin", "nope", 30), ConsentReplyOutcome::Mistyped);
  observer_->names.clear();

  EXPECT_EQ(clear_login_consent_approval(*store_, "ERIN").value_or(false), true);
  EXPECT_EQ(row("erin"), "-|1|-");
  EXPECT_EQ(state(settings, "erin", 40), ConsentStatus::Pending);
  EXPECT_EQ(clear_login_consent_approval(*store_, "erin").value_or(true), false);
  EXPECT_EQ(clear_login_consent_approval(*store_, "nobody").value_or(true), false);
  EXPECT_EQ(observer_->names, (std::vector<std::string>{"ERIN"}));
}

TEST_F(LoginConsentStoreTest, FailedWriteRollsBackAndTellsNobody) {
  const ConsentSettings settings = consent_on();
  ASSERT_EQ(reply(settings, "fred", "nope", 10), ConsentReplyOutcome::Mistyped);
  observer_->names.clear();
  run("CREATE TRIGGER refuse_consent BEFORE UPDATE ON login_consent "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_FALSE(record_login_consent_reply(*store_, settings, "fred", "I agree", 20).has_value());
  EXPECT_FALSE(record_login_consent_reply(*store_, settings, "fred", "nope", 20).has_value());
  EXPECT_EQ(row("fred"), "-|1|-");
  EXPECT_TRUE(observer_->names.empty());

  // The connection went back clean: the next write works.
  run("DROP TRIGGER refuse_consent");
  EXPECT_EQ(reply(settings, "fred", "I agree", 30), ConsentReplyOutcome::Accepted);
  EXPECT_EQ(state(settings, "fred", 31), ConsentStatus::Approved);
}

} // namespace
} // namespace kestrum
