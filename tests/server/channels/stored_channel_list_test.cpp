/*
 * Covers the channel list that is built from the database: what its creation installs in the
 * registry, how the policy control governs the message limit, and what the join and part jobs read
 * later. The tests write rows straight to the store, before creation to shape the start and after
 * it to make the store newer than the registry. Jobs are coroutines, driven to their result on the
 * fixture's io_context, with a pool of two for the blocking work.
 */
#include "channels/stored_channel_list.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channels/registered_channel_store.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

class StoredChannelListTest : public ::testing::Test {
protected:
  const Database& db() const { return fixture_.database(); }

  // Reads the stored revision anew on each call and hands it to the write as the one it starts
  // from, so a test can register several channels in a row. The ASSERTs leave only this helper
  // when they fail; the calling test goes on.
  void register_channel(std::string_view name) {
    auto definition = ChannelDefinition::from_parts(name, "kept topic", false, UserLevel::User, 50);
    ASSERT_TRUE(definition.has_value());
    const auto revision = static_cast<std::uint64_t>(testing::number(
        fixture_, "SELECT revision FROM registered_channel_state WHERE singleton = 1"));
    ASSERT_TRUE(store_registered_channel(db(), revision, *definition, {},
                                         RegisteredChannelChange::Upsert)
                    .has_value());
  }

  // Each call gets a registry of its own, so nothing installed by an earlier list is carried over.
  // A failure is reported here and comes back as nullptr, which callers must check before using
  // the list.
  std::shared_ptr<StoredChannelList> create() {
    auto created =
        StoredChannelList::create(db(), std::make_shared<ChannelRegistry>(), pool_);
    EXPECT_TRUE(created.has_value()) << (created ? "" : error_debug(created.error()));
    return created ? *created : nullptr;
  }

  testing::AccountDatabase fixture_;
  boost::asio::io_context io_;
  // Declared last and so destroyed first, while the io_context and the database still exist.
  BlockingPool pool_{2};
};

TEST_F(StoredChannelListTest, TheStartInstallsTheRegisteredChannelsAndThePolicy) {
  register_channel("#kept");
  fixture_.exec("UPDATE channel_runtime_policy SET anonymous_leech_identity = 0, "
                "max_channel_public_bytes = 300, revision = 4");
  const auto list = create();
  ASSERT_NE(list, nullptr);
  // The lookup uses another case than the stored "#kept". Two layers are then checked: that the
  // lookup worked, and that it found a channel.
  const auto snapshot = list->registry()->channel_snapshot("#KEPT");
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  EXPECT_EQ((*snapshot)->topic, "kept topic");
  EXPECT_EQ(list->current_policy().max_channel_public_bytes, 300U);
  // The policy control drives the registry's anonymous-Leech switch.
  EXPECT_FALSE(list->registry()->anonymous_leech_identity_cell()->load());
  EXPECT_EQ(list->policy_control()->revision(), 4U);
}

// The channel text limit is the control's: a policy the settings side applies there holds
// for the next line, with no join in between.
TEST_F(StoredChannelListTest, TheMessageByteLimitFollowsThePolicyControl) {
  fixture_.exec("UPDATE channel_runtime_policy SET max_channel_public_bytes = 300, revision = 4");
  const auto list = create();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->message_byte_limit(), 300U);
  ChannelRuntimePolicy saved = list->current_policy();
  // The revision has to rise with the content, here from the row's 4 to 5, because the control
  // compares revisions to decide which policy is newer.
  saved.revision = 5;
  saved.max_channel_public_bytes = 10;
  list->policy_control()->apply_policy(saved);
  EXPECT_EQ(list->message_byte_limit(), 10U);
  // An older policy a join read before the save does not bring the old limit back.
  saved.revision = 4;
  saved.max_channel_public_bytes = 300;
  list->policy_control()->apply_policy(saved);
  EXPECT_EQ(list->message_byte_limit(), 10U);
}

TEST_F(StoredChannelListTest, JobsReadTheStoreAsItIsNow) {
  const auto list = create();
  ASSERT_NE(list, nullptr);
  // Both writes come after the list was created, so the start cannot have seen them and whatever
  // the jobs report was read by the jobs.
  register_channel("#later");
  fixture_.exec("UPDATE channel_runtime_policy SET allow_dynamic_create = 1, revision = 2");

  const auto joined = testing::run_coro(io_, [&] { return list->await_join_job("#later"); });
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->policy.allow_dynamic_create);
  ASSERT_NE(joined->registered, nullptr);
  ASSERT_EQ(joined->registered->definitions.size(), 1U);
  EXPECT_EQ(joined->registered->definitions[0].name(), "#later");
  // The job does more than return the policy it read: it also becomes the list's current one.
  EXPECT_TRUE(list->current_policy().allow_dynamic_create);

  const auto parted = testing::run_coro(io_, [&] { return list->await_part_job("#later"); });
  ASSERT_TRUE(parted.has_value());
  // The join job only read the set and did not install it, so the store is still newer than the
  // registry and the part job reads the definition again.
  EXPECT_EQ(parted->registered->definitions.size(), 1U);
}

TEST_F(StoredChannelListTest, JobsReadTheDefinitionsOnlyWhenTheStoreHoldsANewerSet) {
  register_channel("#first");
  const auto list = create();
  ASSERT_NE(list, nullptr);
  const std::optional<std::uint64_t> installed = list->registry()->installed_registered_revision();
  ASSERT_TRUE(installed.has_value());

  // The set installed at the start: the revision alone, which no installation takes.
  const auto same = testing::run_coro(io_, [&] { return list->await_join_job("#first"); });
  ASSERT_TRUE(same.has_value());
  ASSERT_NE(same->registered, nullptr);
  EXPECT_FALSE(same->registered->complete);
  EXPECT_EQ(same->registered->revision, *installed);
  EXPECT_TRUE(same->registered->definitions.empty());

  // A newer stored set is read whole, for the join and the part alike.
  register_channel("#second");
  // Neither job installs what it reads, so the second pass starts from the same installed revision
  // as the first and must read both definitions too.
  for (const bool join : {true, false}) {
    const auto newer = testing::run_coro(io_, [&] {
      return join ? list->await_join_job("#second") : list->await_part_job("#second");
    });
    ASSERT_TRUE(newer.has_value());
    EXPECT_TRUE(newer->registered->complete);
    EXPECT_EQ(newer->registered->revision, *installed + 1);
    EXPECT_EQ(newer->registered->definitions.size(), 2U);
  }
}

TEST_F(StoredChannelListTest, AnUnreadableStoreFailsTheStartAndTheJobsAnswerStorage) {
  // A total of 5000 is refused as an invalid policy, while the 100 written below is accepted.
  fixture_.exec("UPDATE channel_runtime_policy SET max_channels_total = 5000");
  auto refused = StoredChannelList::create(db(), std::make_shared<ChannelRegistry>(), pool_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ChannelStoreError::Kind::InvalidChannelPolicy);

  fixture_.exec("UPDATE channel_runtime_policy SET max_channels_total = 100");
  const auto list = create();
  ASSERT_NE(list, nullptr);
  // The policy is spoiled only once the list exists, so the failure arises in the job's own read.
  fixture_.exec("UPDATE channel_runtime_policy SET max_channels_total = 5000");
  const auto joined = testing::run_coro(io_, [&] { return list->await_join_job("#a"); });
  // The start names the exact kind of failure; a job reduces it to ChannelError::Storage.
  EXPECT_EQ(joined, std::unexpected(ChannelError::Storage));
}

} // namespace
} // namespace kestrum
