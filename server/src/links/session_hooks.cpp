#include "links/session_hooks.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "links/link_runtime.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

template <class Interface>
void install(HookSlot<Interface>& slot, std::weak_ptr<Interface> hook) {
  std::weak_ptr<Interface> previous;
  {
    const std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.hook, std::move(hook));
  }
  // `previous` is released here, outside the lock.
}

std::chrono::seconds settle_delay(const SessionRuntime& runtime) {
  const std::uint64_t secs = runtime.force_enter.read().share_settle_secs;
  // The settings allow any u64, which would overflow the deadline; a hundred years is
  // beyond any settle time that matters and still fits the clock.
  constexpr std::uint64_t kLongest = 86'400ULL * 365 * 100;
  return std::chrono::seconds(static_cast<std::int64_t>(secs < kLongest ? secs : kLongest));
}

} // namespace

void install_user_update_hook(const SessionRuntime& runtime, std::weak_ptr<LinkHook> hook) {
  if (runtime.user_update_hook) {
    install(*runtime.user_update_hook, std::move(hook));
  }
}

boost::asio::awaitable<void> relay_remote_wallop(SessionRuntime runtime, std::string text,
                                                 std::uint8_t category) {
  const std::shared_ptr<LinkHook> hook = user_update_hook(runtime);
  if (!hook) {
    co_return;
  }
  (void)co_await hook->remote_wallop(category, std::move(text));
}

namespace {
boost::asio::awaitable<void> broadcast_through_hook(std::shared_ptr<LinkHook> hook,
                                                    std::uint16_t message_type,
                                                    std::string payload) {
  co_await hook->broadcast_privileged_to_links(message_type, std::move(payload));
}
boost::asio::awaitable<bool> offline_through_hook(std::shared_ptr<LinkHook> hook,
                                                  std::string user_name) {
  co_return co_await hook->user_offline(std::move(user_name));
}
} // namespace

boost::asio::awaitable<bool> announce_user_offline(const SessionRuntime& runtime,
                                                   std::string user_name) {
  std::shared_ptr<LinkHook> hook = user_update_hook(runtime);
  if (!hook) {
    return []() -> boost::asio::awaitable<bool> { co_return true; }();
  }
  return offline_through_hook(std::move(hook), std::move(user_name));
}

boost::asio::awaitable<void> broadcast_privileged_to_links(const SessionRuntime& runtime,
                                                           std::uint16_t message_type,
                                                           std::string payload) {
  std::shared_ptr<LinkHook> hook = user_update_hook(runtime);
  if (!hook) {
    return []() -> boost::asio::awaitable<void> { co_return; }();
  }
  return broadcast_through_hook(std::move(hook), message_type, std::move(payload));
}

void refresh_share_settle_deadline(const SessionRuntime& runtime, const SessionHandle& session) {
  if (!runtime.settle_deadlines) {
    return;
  }
  const std::chrono::seconds delay = settle_delay(runtime);
  push_settle_deadline(*runtime.settle_deadlines, session, std::chrono::steady_clock::now(), delay);
}

ShareSettleMark share_settle_guard(const SessionRuntime& runtime, const SessionHandle& session) {
  refresh_share_settle_deadline(runtime, session);
  return ShareSettleMark(session, runtime.settle_deadlines, runtime.share_activity,
                         runtime.registry, settle_delay(runtime));
}

} // namespace kestrum
