#include "service/tasks/confinement_task.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "channels/auto_join_channel.hpp"
#include "channels/registry/channel_registry.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

bool rule_names_level(const ForceEnterRule& rule, UserLevel level) {
  const std::uint8_t number = user_level_number(level);
  return std::any_of(rule.levels.begin(), rule.levels.end(), [number](ForceEnterLevel named) {
    return static_cast<std::uint8_t>(named) == number;
  });
}

bool backing_off(ForceEnterBackoff& backoff, const SessionHandle& handle) {
  const std::lock_guard lock(backoff.mutex);
  return backoff.until.contains(handle);
}

} // namespace

asio::awaitable<void> confine_force_enter_sessions(ConfinementTaskInputs inputs) {
  const std::shared_ptr<const SessionRuntime>& runtime = inputs.runtime;
  if (!runtime || !runtime->registry || !runtime->channel_registry) {
    co_return;
  }
  const ForceEnterSettings settings = runtime->force_enter.read();
  if (!settings.enabled || !settings.confinement_enabled || settings.rules.empty()) {
    co_return;
  }
  const std::vector<LiveSessionLevel> live = runtime->registry->live_session_levels();
  const auto now = inputs.monotonic();
  {
    std::unordered_set<SessionHandle, SessionHandleHash> present;
    present.reserve(live.size());
    for (const LiveSessionLevel& session : live) {
      present.insert(session.handle);
    }
    const std::lock_guard lock(inputs.backoff->mutex);
    std::erase_if(inputs.backoff->until, [&](const auto& entry) {
      return entry.second <= now || !present.contains(entry.first);
    });
  }
  ChannelRegistry& channels = *runtime->channel_registry;
  for (const ForceEnterRule& rule : settings.rules) {
    const auto members = channels.member_handles(rule.channel_name);
    if (!members || !*members) {
      continue;
    }
    for (const LiveSessionLevel& session : live) {
      if ((*members)->contains(session.handle) ||
          tracked_session_contains(*runtime, session.handle) ||
          session.level == UserLevel::Console || !rule_names_level(rule, session.level) ||
          backing_off(*inputs.backoff, session.handle) ||
          !runtime->registry->snapshot_by_session(session.handle)) {
        continue;
      }
      AutoJoinRequest request{rule.channel_name, session.handle, JoinOrigin::Confinement};
      (void)co_await auto_join_channel(*runtime, std::move(request));
      const auto joined = channels.is_member_session(rule.channel_name, session.handle);
      if (!joined || !*joined) {
        const std::lock_guard lock(inputs.backoff->mutex);
        inputs.backoff->until.insert_or_assign(session.handle, now + inputs.backoff_time);
      }
    }
  }
}

asio::awaitable<void> run_force_enter_confinement(ConfinementTaskInputs inputs,
                                                  WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &confine_force_enter_sessions, MissedTicks::Delay,
                          std::move(stop));
}

} // namespace kestrum
