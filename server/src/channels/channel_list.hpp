#pragma once

// The channel list service: the stored channels and the channel runtime policy, and the
// storage jobs that the live channel changes need first.
//
// So far it holds the name step of the channel-list operations and the two storage jobs
// of a join and a part. The channel storage work implements ChannelList and extends this
// file in place; the jobs' default bodies answer Storage (the service is not there), so
// fakes that implement only some of them keep compiling. Thread-safe: jobs run on the
// blocking-work pool and may be awaited from any task.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channels/channel_error.hpp"
#include "channels/channel_registry.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

// Walks `names` from its front and returns a copy of the first name that is 1 to 32
// bytes long, holds no NUL, LF or CR byte, and whose ASCII lower-case form differs from
// `excluded` (given in lower case); the names passed over and the one returned are
// dropped from the front of `names`, so the next call continues after it. None when no
// such name is left (`names` is then empty).
[[nodiscard]] std::optional<std::string>
next_distinct_valid_name(std::span<const std::string>& names, std::string_view excluded);

class ChannelList {
public:
  virtual ~ChannelList() = default;

  // The storage job of a join of `channel` (the name as given): what the live join
  // needs of the stored channel and the policy, or the ChannelError that refuses it.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_join_job(std::string channel) const;

  // The storage job of a part (and of a kick) of `channel`.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_part_job(std::string channel) const;

  // The channel runtime policy in force (its message byte limit bounds channel text).
  [[nodiscard]] virtual ChannelRuntimePolicy current_policy() const { return {}; }
};

} // namespace kestrum
