#include "runtime/link_command_relay.hpp"

#include <mutex>

namespace kestrum {

std::shared_ptr<LinkCommandRelay> link_command_relay(const SessionRuntime& runtime) {
  if (!runtime.link_command_relay) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.link_command_relay->mutex);
  return runtime.link_command_relay->hook.lock();
}

} // namespace kestrum
