#pragma once

// The channel runtime policy: whether users may create channels, how many, how long a
// public channel message may be and how anonymous channels treat their members; stored
// as the single row of `channel_runtime_policy` with a revision of its own, and held
// live by ChannelRuntimePolicyControl.
//
// So far only what the OpenNap settings apply needs: the policy value and its live
// holder. Thread-safe.

#include <cstdint>
#include <mutex>

namespace kestrum {

struct ChannelRuntimePolicy {
  std::uint64_t revision = 1;
  bool allow_dynamic_create = false;
  std::uint32_t max_channels_per_user = 0;       // below 16
  std::uint32_t max_channels_total = 0;          // below 1024
  std::uint16_t max_channel_public_bytes = 8192; // not 0
  bool anonymous_leech_identity = true;
  std::uint16_t anonymous_user_cap = 1000; // above 1

  friend bool operator==(const ChannelRuntimePolicy&, const ChannelRuntimePolicy&) = default;
};

// The shared holder of the live policy.
class ChannelRuntimePolicyControl {
public:
  explicit ChannelRuntimePolicyControl(ChannelRuntimePolicy policy) : policy_(policy) {}
  ChannelRuntimePolicyControl(const ChannelRuntimePolicyControl&) = delete;
  ChannelRuntimePolicyControl& operator=(const ChannelRuntimePolicyControl&) = delete;

  // Keeps `policy` unless the held one has a higher revision.
  void apply_policy(const ChannelRuntimePolicy& policy) {
    std::lock_guard lock(mutex_);
    if (policy.revision >= policy_.revision) {
      policy_ = policy;
    }
  }
  [[nodiscard]] ChannelRuntimePolicy current() const {
    std::lock_guard lock(mutex_);
    return policy_;
  }

private:
  mutable std::mutex mutex_;
  ChannelRuntimePolicy policy_;
};

} // namespace kestrum
