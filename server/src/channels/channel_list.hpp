#pragma once

// The channel list service: the stored channels and the channel runtime policy, and the
// storage jobs that the live channel changes need first.
//
// It holds the two storage jobs of a join and a part, and the changing jobs
// (channel_list_jobs.hpp), each awaited as one job on the blocking-work pool through
// await_channel_job. The default bodies answer Storage
// (no service behind them), so fakes that implement only some of them keep compiling.
// Thread-safe: jobs run on the blocking-work pool and may be awaited from any task.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channels/channel_list_jobs.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_registry.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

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

  // The channel runtime policy the list last loaded.
  [[nodiscard]] virtual ChannelRuntimePolicy current_policy() const { return {}; }

  // The channel message byte limit in force now, which bounds every channel text; read
  // once per line, so it must stay cheap. This default takes current_policy()'s.
  [[nodiscard]] virtual std::uint16_t message_byte_limit() const {
    return current_policy().max_channel_public_bytes;
  }

  // The bodies of the changing jobs; null when there are none (every job answers
  // Storage).
  [[nodiscard]] virtual const ChannelJobs* jobs() const noexcept { return nullptr; }
  // Runs `work` on the blocking-work pool and resumes the caller afterwards; false when
  // it could not run or ended with an exception. The default runs nothing.
  [[nodiscard]] virtual boost::asio::awaitable<bool> run_job(std::function<void()> work) const;
};

// Runs `body(jobs)` as one job of `list` and answers its result; Storage when the list
// has no jobs, the job could not run or ended abnormally.
template <class Body, class Result = std::invoke_result_t<Body&, const ChannelJobs&>>
[[nodiscard]] boost::asio::awaitable<Result> await_channel_job(const ChannelList& list, Body body) {
  const ChannelJobs* jobs = list.jobs();
  if (jobs == nullptr) {
    co_return std::unexpected(ChannelError::Storage);
  }
  std::optional<Result> result;
  std::function<void()> work = [&result, &body, jobs] { result.emplace(body(*jobs)); };
  const bool ran = co_await list.run_job(std::move(work));
  if (!ran || !result) {
    co_return std::unexpected(ChannelError::Storage);
  }
  co_return std::move(*result);
}

} // namespace kestrum
