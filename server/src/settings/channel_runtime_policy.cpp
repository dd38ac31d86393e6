/*
 * Keeps the channel limits in force, replaced only by a policy of the same or a later revision,
 * with a mutex to order writers and atomics for the byte limit and the shared flag, which are read
 * without it.
 */
#include "settings/channel_runtime_policy.hpp"

#include <stdexcept>
#include <utility>

namespace kestrum {

ChannelRuntimePolicyControl::ChannelRuntimePolicyControl(const ChannelRuntimePolicy& first,
                                                         AnonymousLeechIdentityCell leech_cell)
    : revision_(first.revision), max_channel_public_bytes_(first.max_channel_public_bytes),
      anonymous_user_cap_(first.anonymous_user_cap), leech_cell_(std::move(leech_cell)) {
  // Tests the member because the parameter has already been moved from.
  if (!leech_cell_) {
    throw std::logic_error("the channel policy control needs the anonymous-Leech cell");
  }
  leech_cell_->store(first.anonymous_leech_identity);
}

void ChannelRuntimePolicyControl::apply_policy(const ChannelRuntimePolicy& policy) {
  std::lock_guard lock(mutex_);
  // With revision 7 held, 6 is dropped, while 7 is stored again and 8 replaces it.
  if (policy.revision < revision_) {
    return;
  }
  // A reader may see this new limit before the mutex is free to report the new revision.
  max_channel_public_bytes_.store(policy.max_channel_public_bytes, std::memory_order_relaxed);
  anonymous_user_cap_ = policy.anonymous_user_cap;
  leech_cell_->store(policy.anonymous_leech_identity);
  revision_ = policy.revision;
}

std::uint64_t ChannelRuntimePolicyControl::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::uint16_t ChannelRuntimePolicyControl::max_channel_public_bytes() const {
  return max_channel_public_bytes_.load(std::memory_order_relaxed);
}

std::uint16_t ChannelRuntimePolicyControl::anonymous_user_cap() const {
  std::lock_guard lock(mutex_);
  return anonymous_user_cap_;
}

bool ChannelRuntimePolicyControl::anonymous_leech_identity() const noexcept {
  return leech_cell_->load();
}

} // namespace kestrum
