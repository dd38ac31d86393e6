// Per-session services (ignore lists, register-password confirmation, login secrets),
// online user counts and the shutdown flush of transfer totals.

#include <limits>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Access = SessionRegistryTestAccess;

class RegistryServicesTest : public SessionRegistryTest {};

TEST_F(RegistryServicesTest, IgnoreList) {
  const SessionHandle owner = login({.name = "ann"});
  using IgnoreAnswer = std::expected<IgnoreOutcome, SessionRegistryError>;
  struct Step {
    char op; // a add, r remove
    std::string name;
    std::optional<std::size_t> limit;
    IgnoreAnswer outcome;
  };
  const std::vector<Step> steps{
      {'a', "bob", 2, IgnoreOutcome::Added},
      {'a', "cy", 2, IgnoreOutcome::Added},
      {'a', "bob", 2, IgnoreOutcome::AlreadyPresent}, // already listed, even when full
      {'a', "dee", 2, IgnoreOutcome::LimitReached},
      {'a', "dee", std::nullopt, IgnoreOutcome::Added},
      {'r', "zed", std::nullopt, IgnoreOutcome::NotListed},
      {'r', "cy", std::nullopt, IgnoreOutcome::Removed},
  };
  const auto before = reg().ignore_list_of_session(owner);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.op == 'a' ? reg().add_ignore(owner, step.name, step.limit)
                             : reg().remove_ignore(owner, step.name),
              step.outcome);
  }
  // Newest first; a copy taken earlier keeps the list it was taken with.
  EXPECT_EQ(**reg().ignore_list_of_session(owner), (std::vector<std::string>{"dee", "bob"}));
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE((*before)->empty());
  const auto snapshot = reg().snapshot_by_session(owner);
  EXPECT_EQ(reg().clear_ignore_list(owner), (std::expected<std::size_t, SessionRegistryError>(2)));
  EXPECT_EQ(*snapshot->ignore_list, (std::vector<std::string>{"dee", "bob"}));
  EXPECT_TRUE((*reg().ignore_list_of_session(owner))->empty());

  Access::mark_closing(reg(), owner);
  EXPECT_EQ(reg().add_ignore(owner, "x", std::nullopt),
            IgnoreAnswer(std::unexpected(SessionRegistryError::ReservationNotFound)));
  EXPECT_EQ(reg().clear_ignore_list(owner),
            (std::expected<std::size_t, SessionRegistryError>(
                std::unexpected(SessionRegistryError::ReservationNotFound))));
}

TEST_F(RegistryServicesTest, RegisterPasswordConfirmation) {
  using C = RegisterConfirmation;
  const SessionHandle handle = login({.name = "bea"});
  for (const auto& [text, expected] : std::vector<std::pair<std::string, C>>{
           {"secret", C::Stored},
           {"secret", C::Confirmed},
           {"one", C::Stored},
           {"two", C::Mismatch},
           {"two", C::Stored}, // the mismatch emptied the slot
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reg().confirm_register_password(handle, text), expected);
  }
  // A reservation may confirm; a closing terminal may not.
  const SessionHandle reserved = reserve_only("cal");
  EXPECT_EQ(reg().confirm_register_password(reserved, "x"), C::Stored);
  Access::mark_closing(reg(), handle);
  EXPECT_EQ(reg().confirm_register_password(handle, "two"), C::NoSuchTerminal);
}

TEST_F(RegistryServicesTest, SecretChecksAndReplacements) {
  const SessionHandle guest = login({.name = "dan", .secret = "pw"});
  const SessionHandle bare = login({.name = "eli"});
  const TestLogin member{.name = "fox", .account = test_account(1), .secret = "old"};
  const SessionHandle registered = login(member);
  const SessionHandle sibling = login(member);

  struct Case {
    SessionHandle handle;
    std::string text;
    SecretCheck expected;
  };
  for (const Case& c : std::vector<Case>{
           {guest, encode_legacy_password("pw"), SecretCheck::Matches},
           {guest, "pw-wrong", SecretCheck::DoesNotMatch},
           {bare, "", SecretCheck::NoSecretHeld},
           {registered, encode_legacy_password("old"), SecretCheck::NoSecretHeld},
       }) {
    EXPECT_EQ(reg().check_unregistered_secret(c.handle, c.text), c.expected);
  }

  using Replacement = std::expected<SecretReplacement, SessionRegistryError>;
  EXPECT_EQ(reg().replace_unregistered_secret(guest, "pw"), Replacement(SecretReplacement::Unchanged));
  EXPECT_EQ(reg().replace_unregistered_secret(guest, "new"), Replacement(SecretReplacement::Replaced));
  EXPECT_EQ(reg().check_unregistered_secret(guest, encode_legacy_password("new")),
            SecretCheck::Matches);
  EXPECT_EQ(reg().replace_unregistered_secret(registered, "x"),
            Replacement(SecretReplacement::Registered));
  EXPECT_EQ(reg().replace_unregistered_secret(bare, "x"),
            Replacement(std::unexpected(SessionRegistryError::ReservationNotFound)));

  EXPECT_FALSE(reg().record_password_change(registered, test_account(2), "next").has_value());
  ASSERT_TRUE(reg().record_password_change(registered, test_account(1), "next").has_value());
  for (const SessionHandle& handle : {registered, sibling}) {
    EXPECT_EQ(reg().session_account_view(handle)->login_secret, "next");
  }
}

TEST_F(RegistryServicesTest, TransferTotalsSaturate) {
  // Totals saturate at the largest count rather than wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto directory = std::make_shared<FakeTransferDirectory>();
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  directory->carried["zed"] = {.carried = {.base_downloads = kMax - 1, .downloads_since_base = 5}};
  EXPECT_EQ(reg().transfer_totals_by_username("zed")->first, kMax);
}

TEST_F(RegistryServicesTest, PersistWithoutADatabaseAnswersDoneAndStopsTheWorker) {
  ASSERT_TRUE(reg().start_cleanup_retry_worker().has_value());
  login({.name = "ian", .account = test_account(4)});
  EXPECT_EQ(reg().persist_transfer_totals(), 255);
  EXPECT_EQ(reg().start_cleanup_retry_worker(),
            std::unexpected(SessionRegistryError::CleanupWorkerUnavailable));
}

class SessionTotalsStoreTest : public ::testing::Test, public RegistryHarness {
protected:
  testing::AccountDatabase db;

  SessionTotalsStoreTest() { registry = std::make_shared<SessionRegistry>(db.database(), clock); }
  std::string totals_of(unsigned char n) {
    return testing::text(db, "SELECT downloads || '/' || uploads || '/' || state_bits FROM "
                             "user_link_sync WHERE user_id = " +
                                 testing::blob_literal(testing::test_id(n)));
  }
};

TEST_F(SessionTotalsStoreTest, EveryAccountIsWrittenEvenWhenOneFails) {
  db.add_account(1, "ana");
  db.add_account(2, "ben", true, /*link_sync=*/false); // no row to update: its store fails
  db.add_account(3, "cid");
  login({.name = "ana", .account = testing::account(1),
         .counters = {.total_downloads = 11, .total_uploads = 12, .observed = true}});
  login({.name = "ben", .account = testing::account(2)});
  const SessionHandle cid =
      login({.name = "cid", .level = UserLevel::Moderator, .account = testing::account(3),
             .counters = {.total_downloads = 21, .total_uploads = 22, .observed = true}});
  ASSERT_EQ(reg().set_cloak_state(cid, CloakRequest::On).kind, CloakOutcome::Kind::Changed);
  login({.name = "guest"});

  EXPECT_EQ(reg().persist_transfer_totals(),
            static_cast<std::uint8_t>(SessionRegistryError::TransferPersistenceFailed));
  EXPECT_EQ(totals_of(1), "11/12/5");
  // The fixture's state bits are 5; the cloak bit (8) is stored for the moderator.
  EXPECT_EQ(totals_of(3), "21/22/13");
}

TEST_F(SessionTotalsStoreTest, TheFlushStoresTheMergedTotals) {
  db.add_account(1, "ana");
  auto directory = std::make_shared<FakeTransferDirectory>();
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  const SessionHandle ana =
      login({.name = "ana", .account = testing::account(1),
             .counters = {.total_downloads = 7, .total_uploads = 1, .observed = true}});
  Access::edit(reg(), ana,
               [](SessionEntry& entry) { entry.record->identity.transfer_counters.total_downloads = 10; });
  directory->carried["ana"] = {.carried = {.base_downloads = 5,
                                           .base_uploads = 1,
                                           .downloads_since_base = 4,
                                           .uploads_since_base = 0},
                               .total_downloads = 9,
                               .total_uploads = 1};
  EXPECT_EQ(reg().persist_transfer_totals(), 255);
  EXPECT_EQ(totals_of(1), "12/1/5");
}

} // namespace
} // namespace kestrum
