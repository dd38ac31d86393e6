#pragma once

// The channel runtime policy: whether users may create channels by joining them, how
// many channels one user may be in and the server may hold, how long a public channel
// message may be, and how anonymous channels treat their members. It is stored as the
// single row of `channel_runtime_policy` with a revision of its own (read and written by
// channels/channel_runtime_policy_store.hpp and the OpenNap channel-settings apply), and
// held live by ChannelRuntimePolicyControl.
//
// The ranges below are the row's CHECK constraints; every reader and writer of the row
// checks them with the functions here, so the stored row and the live holder never see
// a value the other would refuse.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrum {

struct ChannelRuntimePolicy {
  std::uint64_t revision = 1;                    // 1 and up
  bool allow_dynamic_create = false;             // users may create channels by joining
  std::uint8_t max_channels_per_user = 10;       // 0 to 15
  std::uint16_t max_channels_total = 100;        // 0 to 1023
  std::uint16_t max_channel_public_bytes = 8192; // 1 to 65535
  bool anonymous_leech_identity = true;    // Leech members of anonymous channels keep their nick
  std::uint16_t anonymous_user_cap = 1000; // 2 to 65535: most members of an anonymous channel

  friend bool operator==(const ChannelRuntimePolicy&, const ChannelRuntimePolicy&) = default;
};

// The ranges of the stored row. Arguments are the raw stored integers, so a reader can
// check a row before narrowing it.
[[nodiscard]] constexpr bool
channel_limits_in_range(std::int64_t max_channels_per_user, std::int64_t max_channels_total,
                        std::int64_t max_channel_public_bytes) noexcept {
  return max_channels_per_user >= 0 && max_channels_per_user <= 15 && max_channels_total >= 0 &&
         max_channels_total <= 1023 && max_channel_public_bytes >= 1 &&
         max_channel_public_bytes <= 65535;
}
[[nodiscard]] constexpr bool anonymous_user_cap_in_range(std::int64_t anonymous_user_cap) noexcept {
  return anonymous_user_cap >= 2 && anonymous_user_cap <= 65535;
}
// Every field of `policy` but the revision within its range.
[[nodiscard]] constexpr bool channel_policy_in_range(const ChannelRuntimePolicy& policy) noexcept {
  return channel_limits_in_range(policy.max_channels_per_user, policy.max_channels_total,
                                 policy.max_channel_public_bytes) &&
         anonymous_user_cap_in_range(policy.anonymous_user_cap);
}

// The anonymous-Leech identity switch: one shared atomic flag for the whole server. The
// live channel registry creates it (on) and reads it whenever it shows the members of an
// anonymous channel; the control below writes it. Readers need no lock.
using AnonymousLeechIdentityCell = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline AnonymousLeechIdentityCell make_anonymous_leech_identity_cell(bool on = true) {
  return std::make_shared<std::atomic<bool>>(on);
}

// The live holder of the policy: one instance for the server, shared by the channel list
// service, the settings code and the administration API. It keeps what channel text and
// anonymous channels read between joins (the byte limit, the anonymous member cap and the
// anonymous-Leech switch) together with the revision they came from; joins take the
// other limits from the policy they load for each join.
//
// Its revision only grows: a policy older than the one held changes nothing, so a policy
// read before a change but applied after it cannot undo the change. Thread-safe: applies
// compare and store under one mutex, so concurrent applies leave the newest in place; the
// accessors may be called from any thread at any time. The byte limit, read for every
// channel line, is an atomic read without the mutex.
class ChannelRuntimePolicyControl {
public:
  // Holds `first` and sets `leech_cell` (which must not be null) to its
  // anonymous_leech_identity.
  ChannelRuntimePolicyControl(const ChannelRuntimePolicy& first,
                              AnonymousLeechIdentityCell leech_cell);
  ChannelRuntimePolicyControl(const ChannelRuntimePolicyControl&) = delete;
  ChannelRuntimePolicyControl& operator=(const ChannelRuntimePolicyControl&) = delete;

  // Takes `policy` when its revision is at least the held one: its byte limit, its
  // anonymous cap, its anonymous-Leech switch (into the shared cell) and last its
  // revision. An older revision changes nothing. Never fails.
  void apply_policy(const ChannelRuntimePolicy& policy);

  [[nodiscard]] std::uint64_t revision() const;
  [[nodiscard]] std::uint16_t max_channel_public_bytes() const;
  [[nodiscard]] std::uint16_t anonymous_user_cap() const;
  // The shared cell's current value (read without the mutex).
  [[nodiscard]] bool anonymous_leech_identity() const noexcept;
  [[nodiscard]] const AnonymousLeechIdentityCell& anonymous_leech_identity_cell() const noexcept {
    return leech_cell_;
  }

private:
  mutable std::mutex mutex_;
  std::uint64_t revision_;
  std::atomic<std::uint16_t> max_channel_public_bytes_;
  std::uint16_t anonymous_user_cap_;
  AnonymousLeechIdentityCell leech_cell_;
};

} // namespace kestrum
