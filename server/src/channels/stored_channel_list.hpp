#pragma once

// StoredChannelList: the channel list service over the main database. It ties the
// registered channel definitions and the channel runtime policy stored there to the live
// channel registry and the policy control.
//
// Built once at the service start (create): the stored policy is read, the policy control
// is made over the registry's anonymous-Leech cell (so applying a newer policy changes
// the registry's switch at once), and the registered channels are installed into the
// registry with their stored bans, so they exist before the first client logs in. The
// join and part loaders and the changing jobs (ChannelJobs, run_job) run their reads on
// the blocking-work pool and answer Storage for any read failure, for a
// job that throws and when the pool refuses work; no lock is held by them, and every read
// opens its own short-lived connection. The join and part loaders read the definitions
// only when the stored revision is newer than the one the registry installed; otherwise
// they hand on the revision alone (an incomplete set, never installed). Each join load
// hands the policy it read to the control and keeps it as `current_policy`. The channel
// text byte limit is the control's: the settings side applies a saved policy there, so
// the next line is cut to it without waiting for a join.
//
// Thread-safe. The registry and the pool must outlive the service (the service start
// keeps all three in the service object).

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "async/blocking_pool.hpp"
#include "channels/channel_list.hpp"
#include "channels/records/channel_store_error.hpp"
#include "channels/registry/channel_registry.hpp"
#include "persistence/database/database.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

class StoredChannelList final : public ChannelList {
public:
  // Reads the policy and the registered channels of `database` and installs the channels
  // into `registry`. Errors: the store's read failures unchanged; InvalidStoredChannel
  // when the registry refuses the stored definitions.
  [[nodiscard]] static std::expected<std::shared_ptr<StoredChannelList>, ChannelStoreError>
  create(Database database, std::shared_ptr<ChannelRegistry> registry, BlockingPool& pool);

  [[nodiscard]] boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_join_job(std::string channel) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_part_job(std::string channel) const override;
  [[nodiscard]] ChannelRuntimePolicy current_policy() const override;
  [[nodiscard]] std::uint16_t message_byte_limit() const override;
  [[nodiscard]] const ChannelJobs* jobs() const noexcept override { return &jobs_; }
  [[nodiscard]] boost::asio::awaitable<bool> run_job(std::function<void()> work) const override;

  // The policy control the settings side saves and applies through.
  [[nodiscard]] const std::shared_ptr<ChannelRuntimePolicyControl>& policy_control() const noexcept {
    return control_;
  }
  [[nodiscard]] const std::shared_ptr<ChannelRegistry>& registry() const noexcept {
    return registry_;
  }

  StoredChannelList(Database database, std::shared_ptr<ChannelRegistry> registry,
                    BlockingPool& pool, const ChannelRuntimePolicy& policy);

private:
  // The definitions and (for a join) the policy, read on the pool.
  [[nodiscard]] boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  load_job(bool with_policy) const;
  void note_policy(const ChannelRuntimePolicy& policy) const;

  Database database_;
  std::shared_ptr<ChannelRegistry> registry_;
  BlockingPool* pool_;
  std::shared_ptr<ChannelRuntimePolicyControl> control_;
  mutable std::mutex policy_mutex_;
  mutable ChannelRuntimePolicy policy_;
  ChannelJobs jobs_;
};

} // namespace kestrum
