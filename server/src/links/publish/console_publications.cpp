#include "links/publish/console_publications.hpp"

#include <utility>

#include "core/user_level.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Runs `publish(runtime, value)` as the runtime's link work and answers what it gave;
// false when the runtime is already gone.
template <typename Value, typename Publish>
asio::awaitable<bool> publish_on_link_loop(std::shared_ptr<ServerLinkRuntime> runtime, Value value,
                                           Publish publish) {
  if (!runtime) {
    co_return false;
  }
  ServerLinkRuntime* on = runtime.get();
  auto work = [on, value = std::move(value), publish]() -> asio::awaitable<bool> {
    co_return publish(*on, value);
  };
  auto step = runtime->hand_off_link_work(std::move(work));
  co_return co_await std::move(step);
}

} // namespace

asio::awaitable<std::vector<std::string>> RuntimeConsoleIdentityLinks::console_names() {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::vector<std::string>{};
  }
  co_return co_await runtime->console_user_names();
}

asio::awaitable<bool> RuntimeConsoleIdentityLinks::publish_remote_kick(std::string name) {
  co_return co_await publish_on_link_loop(runtime_.lock(), std::move(name),
                                          [](ServerLinkRuntime& on, const std::string& kicked) {
                                            return kestrum::publish_remote_kick(on, kicked);
                                          });
}

asio::awaitable<bool> RuntimeConsoleIdentityLinks::publish_user_update(std::string name) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  auto work = [runtime, name = std::move(name)]() -> asio::awaitable<bool> {
    auto step = kestrum::publish_user_update(runtime, name);
    co_return co_await std::move(step);
  };
  auto step = runtime->hand_off_link_work(std::move(work));
  co_return co_await std::move(step);
}

asio::awaitable<bool> RuntimeConsoleIdentityLinks::publish_user_state_update(LifecycleSnapshot record) {
  co_return co_await publish_on_link_loop(
      runtime_.lock(), std::move(record),
      [](ServerLinkRuntime& on, const LifecycleSnapshot& state) {
        return kestrum::publish_user_state_update(on, state);
      });
}

LifecycleSnapshot build_console_state_record(std::string name, std::uint8_t speed) {
  LifecycleSnapshot record;
  record.level = user_level_number(UserLevel::Console);
  record.name = std::move(name);
  record.client = "Console";
  record.ipv4_address = Ipv4Octets{};
  record.status_third = 0;
  record.status_fourth = 0;
  record.link_speed = speed;
  return record;
}

} // namespace kestrum
