#include "channels/channel_runtime_policy_store.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/channels/revision_race.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

class ChannelRuntimePolicyStoreTest : public ::testing::Test {
protected:
  const Database& db() const { return fixture_.database(); }
  std::int64_t stored_revision() {
    return testing::number(fixture_,
                           "SELECT revision FROM channel_runtime_policy WHERE singleton = 1");
  }

  testing::AccountDatabase fixture_;
};

TEST_F(ChannelRuntimePolicyStoreTest, LoadsTheStoredRowWithinItsRanges) {
  const auto fresh = load_channel_runtime_policy(db());
  ASSERT_TRUE(fresh.has_value()) << error_debug(fresh.error());
  EXPECT_EQ(*fresh, (ChannelRuntimePolicy{.revision = 1,
                                          .allow_dynamic_create = false,
                                          .max_channels_per_user = 10,
                                          .max_channels_total = 100,
                                          .max_channel_public_bytes = 8192,
                                          .anonymous_leech_identity = true,
                                          .anonymous_user_cap = 1000}));

  struct Case {
    const char* assignments; // the fixture's connection ignores CHECK constraints
    std::optional<StoreKind> error;
  };
  const Case cases[] = {
      {"max_channels_per_user = 0, max_channels_total = 0", std::nullopt},
      {"max_channels_per_user = 15, max_channels_total = 1023, max_channel_public_bytes = 65535, "
       "anonymous_user_cap = 2",
       std::nullopt},
      {"max_channels_per_user = 16", StoreKind::InvalidChannelPolicy},
      {"max_channels_per_user = -1", StoreKind::InvalidChannelPolicy},
      {"max_channels_total = 1024", StoreKind::InvalidChannelPolicy},
      {"max_channel_public_bytes = 0", StoreKind::InvalidChannelPolicy},
      {"max_channel_public_bytes = 65536", StoreKind::InvalidChannelPolicy},
      {"anonymous_user_cap = 1", StoreKind::InvalidChannelPolicy},
      {"anonymous_user_cap = 65536", StoreKind::InvalidChannelPolicy},
      {"allow_dynamic_create = 2", StoreKind::InvalidChannelPolicy},
      {"anonymous_leech_identity = -1", StoreKind::InvalidChannelPolicy},
      {"revision = 0", StoreKind::InvalidChannelPolicy},
      {"max_channels_total = X'01'", StoreKind::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignments);
    fixture_.exec(
        "UPDATE channel_runtime_policy SET revision = 1, allow_dynamic_create = 0, "
        "max_channels_per_user = 10, max_channels_total = 100, max_channel_public_bytes = 8192, "
        "anonymous_leech_identity = 1, anonymous_user_cap = 1000");
    fixture_.exec(std::string("UPDATE channel_runtime_policy SET ") + c.assignments);
    const auto loaded = load_channel_runtime_policy(db());
    EXPECT_EQ(loaded.has_value() ? std::nullopt : std::optional(loaded.error().kind), c.error);
  }

  fixture_.exec("DELETE FROM channel_runtime_policy");
  const auto missing = load_channel_runtime_policy(db());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StoreKind::InvalidChannelPolicy);
}

TEST_F(ChannelRuntimePolicyStoreTest, SavesTheLimitsUnderTheRevision) {
  fixture_.exec("UPDATE channel_runtime_policy SET anonymous_leech_identity = 0, "
                "anonymous_user_cap = 77");
  const auto saved = save_channel_runtime_policy(db(), 1, true, 15, 1023, 1);
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  const ChannelRuntimePolicy expected{.revision = 2,
                                      .allow_dynamic_create = true,
                                      .max_channels_per_user = 15,
                                      .max_channels_total = 1023,
                                      .max_channel_public_bytes = 1,
                                      .anonymous_leech_identity = false,
                                      .anonymous_user_cap = 77};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(load_channel_runtime_policy(db()).value(), expected);

  const auto stale = save_channel_runtime_policy(db(), 1, false, 1, 1, 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, StoreKind::RevisionConflict);

  struct Case {
    const char* what;
    std::uint8_t per_user;
    std::uint16_t total;
    std::uint16_t bytes;
  };
  const Case out_of_range[] = {
      {"16 per user", 16, 0, 1}, {"1024 in total", 0, 1024, 1}, {"0 bytes", 0, 0, 0}};
  for (const Case& c : out_of_range) {
    SCOPED_TRACE(c.what);
    const auto refused = save_channel_runtime_policy(db(), 2, false, c.per_user, c.total, c.bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreKind::InvalidChannelPolicy);
  }
  EXPECT_EQ(load_channel_runtime_policy(db()).value(), expected);
}

TEST_F(ChannelRuntimePolicyStoreTest, RevisionOverflowBeforeAndAfterOpening) {
  // The unreachable database tells a refusal made before opening from one made after.
  const Database unreachable = Database::without_migration("/nonexistent/kestrum/main.sqlite");
  const auto largest =
      save_channel_runtime_policy(unreachable, std::numeric_limits<std::uint64_t>::max(), false, 16,
                                  0, 0); // the revision is checked before the limits
  ASSERT_FALSE(largest.has_value());
  EXPECT_EQ(largest.error().kind, StoreKind::RevisionOverflow);

  constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
  const auto unopened = save_channel_runtime_policy(unreachable, kSignedMax, false, 1, 1, 1);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().kind, StoreKind::Persistence);
  const auto opened = save_channel_runtime_policy(db(), kSignedMax, false, 1, 1, 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, StoreKind::RevisionOverflow);
  EXPECT_EQ(stored_revision(), 1);
}

TEST_F(ChannelRuntimePolicyStoreTest, RacingSavesFromOneRevision) {
  const auto outcome = testing::race_two_writers([&](int i) {
    return save_channel_runtime_policy(db(), 1, false, static_cast<std::uint8_t>(3 + i), 5, 6);
  });
  EXPECT_EQ(outcome.won, 1);
  EXPECT_EQ(outcome.conflicted, 1);
  EXPECT_EQ(stored_revision(), 2);
}

TEST_F(ChannelRuntimePolicyStoreTest, SaveAndApply) {
  const auto cell = make_anonymous_leech_identity_cell(false);
  ChannelRuntimePolicyControl control(load_channel_runtime_policy(db()).value(), cell);
  EXPECT_TRUE(cell->load()); // the control sets the shared cell from its first policy

  const auto stale = save_and_apply_channel_runtime_policy(db(), control, 5, true, 1, 1, 100);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, StoreKind::RevisionConflict);
  EXPECT_EQ(control.revision(), 1U);
  EXPECT_EQ(control.max_channel_public_bytes(), 8192U);
  EXPECT_EQ(stored_revision(), 1);

  const auto saved = save_and_apply_channel_runtime_policy(db(), control, 1, true, 1, 1, 100);
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  EXPECT_EQ(saved->revision, 2U);
  EXPECT_EQ(control.revision(), static_cast<std::uint64_t>(stored_revision()));
  EXPECT_EQ(control.max_channel_public_bytes(), 100U);
  EXPECT_EQ(control.anonymous_user_cap(), 1000U);
  EXPECT_TRUE(control.anonymous_leech_identity());
}

} // namespace
} // namespace kestrum
