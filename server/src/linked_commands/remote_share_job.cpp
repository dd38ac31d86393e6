#include "linked_commands/remote_share_job.hpp"

#include <algorithm>
#include <utility>

#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {

ShareQueryJob remote_share_query_job(const SessionRuntime& runtime, std::string nick,
                                     UserLevel level, std::optional<std::uint64_t> result_cap,
                                     std::shared_ptr<ShareReplyQueue> replies) {
  const ShareRuntimeHandle& shares = runtime.shares->runtime;
  ShareQueryJob job{ShareQuerySources{shares.storage, runtime.registry.get(), shares.pool},
                    ShareQueryRequester{}, ShareQueryLimits{}, std::move(replies), {}};
  job.requester.nick = std::move(nick);
  job.requester.level = level;
  job.requester.utf8 = true; // link and guild texts of searches and browses are UTF-8
  job.requester.max_payload = runtime.max_payload;
  job.requester.remote = true;
  const RuntimeLimits limits = runtime.runtime_limits.read();
  job.limits.search_results =
      result_cap ? std::min<std::uint64_t>(limits.default_results, *result_cap)
                 : limits.default_results;
  job.limits.per_owner_cap_enabled = limits.owner_result_cap.has_value();
  job.limits.per_owner_cap = limits.owner_result_cap.value_or(0);
  job.limits.browse_max = limits.remote_browse_limit
                              ? std::max<std::uint64_t>(*limits.remote_browse_limit, 1)
                              : limits.browse_limit;
  job.limits.browse_unlimited = !limits.remote_browse_limit && limits.browse_unlimited;
  return job;
}

} // namespace kestrum
