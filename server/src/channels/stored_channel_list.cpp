/*
 * Sets up the channel list service step by step and runs its later database work on the blocking
 * pool. Creation reads policy, definitions and bans in the calling thread, and the first failure
 * ends it with no service returned. Join and part loads share one job that differs only in whether
 * it reads the policy; a join's policy is then stored here under a mutex, where part loads pick it
 * up.
 */
#include "channels/stored_channel_list.hpp"

#include <exception>
#include <utility>

#include "channels/channel_runtime_policy_store.hpp"
#include "channels/registered_channel_store.hpp"

namespace kestrum {

// The initializers read members set before them: the control and the jobs use registry_, and the
// jobs use database_, so those two must stay declared first. The registry is dereferenced here and
// must not be null.
StoredChannelList::StoredChannelList(Database database, std::shared_ptr<ChannelRegistry> registry,
                                     BlockingPool& pool, const ChannelRuntimePolicy& policy)
    : database_(std::move(database)), registry_(std::move(registry)), pool_(&pool),
      control_(std::make_shared<ChannelRuntimePolicyControl>(
          policy, registry_->anonymous_leech_identity_cell())),
      policy_(policy), jobs_(database_, registry_, registry_->language()) {}

std::expected<std::shared_ptr<StoredChannelList>, ChannelStoreError>
StoredChannelList::create(Database database, std::shared_ptr<ChannelRegistry> registry,
                          BlockingPool& pool) {
  std::expected<ChannelRuntimePolicy, ChannelStoreError> policy =
      load_channel_runtime_policy(database);
  if (!policy) {
    return std::unexpected(policy.error());
  }
  auto list = std::make_shared<StoredChannelList>(database, std::move(registry), pool, *policy);
  std::expected<RegisteredChannelSnapshot, ChannelStoreError> registered =
      load_registered_channels(database);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  if (!list->registry_->apply_registered_channels(*registered)) {
    return channel_store_failure(ChannelStoreError::Kind::InvalidStoredChannel);
  }
  // Bans are read and applied only after the registry has accepted the definitions, so a refused
  // set ends creation before this point.
  std::expected<ChannelBanMap, ChannelStoreError> bans = load_channel_bans(database);
  if (!bans) {
    return std::unexpected(bans.error());
  }
  list->registry_->apply_stored_bans(*bans);
  return list;
}

// Loads can overlap, so an older read may finish last. With revision 7 kept, a late 6 leaves
// policy_ alone, while another 7 replaces it. The control is handed each policy before that check
// and outside policy_mutex_.
void StoredChannelList::note_policy(const ChannelRuntimePolicy& policy) const {
  control_->apply_policy(policy);
  std::lock_guard lock(policy_mutex_);
  if (policy.revision >= policy_.revision) {
    policy_ = policy;
  }
}

ChannelRuntimePolicy StoredChannelList::current_policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

std::uint16_t StoredChannelList::message_byte_limit() const {
  return control_->max_channel_public_bytes();
}

boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
StoredChannelList::load_job(bool with_policy) const {
  using Loaded = std::expected<ChannelJobData, ChannelError>;
  // The definitions are read only when the store holds a newer set than the registry
  // installed: the installed set is never installed again.
  auto job = [database = database_, with_policy,
              installed = registry_->installed_registered_revision()]() -> Loaded {
    // The job works on its own copy of the database handle and on the revision taken before it was
    // queued, so it touches no member of this object from the pool thread.
    std::expected<RegisteredChannelSnapshot, ChannelStoreError> registered =
        load_registered_channels_newer_than(database, installed);
    if (!registered) {
      return std::unexpected(ChannelError::Storage);
    }
    ChannelJobData data;
    data.registered = std::make_shared<const RegisteredChannelSnapshot>(std::move(*registered));
    if (with_policy) {
      std::expected<ChannelRuntimePolicy, ChannelStoreError> policy =
          load_channel_runtime_policy(database);
      if (!policy) {
        return std::unexpected(ChannelError::Storage);
      }
      data.policy = *policy;
    }
    return data;
  };
  Loaded loaded = std::unexpected(ChannelError::Storage);
  try {
    loaded = co_await pool_->run(std::move(job));
  } catch (const std::exception&) {
    // A failed read or a pool that no longer takes work: the job answers Storage.
    loaded = std::unexpected(ChannelError::Storage);
  }
  // Only a successful join load updates the kept policy. A part load gets the last kept one
  // instead, so a successful result carries a policy either way.
  if (loaded && with_policy) {
    note_policy(loaded->policy);
  } else if (loaded) {
    loaded->policy = current_policy();
  }
  co_return loaded;
}

// Two layers catch different failures: the inner one what the work throws on the pool, the outer
// one what the pool itself throws. Both come out as false.
boost::asio::awaitable<bool> StoredChannelList::run_job(std::function<void()> work) const {
  auto job = [work = std::move(work)] {
    try {
      work();
      return true;
    } catch (const std::exception&) {
      // A job that ended abnormally (it threw; its lock is released): the caller answers
      // Storage.
      return false;
    }
  };
  try {
    co_return co_await pool_->run(std::move(job));
  } catch (const std::exception&) {
    co_return false; // the pool no longer takes work
  }
}

boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
StoredChannelList::await_join_job(std::string /*channel*/) const {
  co_return co_await load_job(true);
}

boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
StoredChannelList::await_part_job(std::string /*channel*/) const {
  co_return co_await load_job(false);
}

} // namespace kestrum
