#pragma once

// The runtime of a channel event test over a real session registry and a live channel
// registry, with a 2,048-byte payload limit and English texts. What an event answers
// comes back through its reply, so the requesters log in without an outbox.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "channels/registry/channel_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

class LiveChannelEventBench {
public:
  LiveChannelEventBench() {
    set_up_event_runtime(runtime, sessions.registry);
    runtime.channel_registry = channels;
  }

  // A logged-in user of `level`; `mode_mask` holds its user-mode bits.
  SessionHandle requester(const std::string& name, UserLevel level, std::uint64_t mode_mask = 0) {
    return sessions.login({.name = name, .level = level, .mode_mask = mode_mask});
  }

  boost::asio::io_context io;
  RegistryHarness sessions;
  std::shared_ptr<ChannelRegistry> channels =
      std::make_shared<ChannelRegistry>(2048, ProtocolLanguage::English);
  SessionRuntime runtime;
};

} // namespace kestrum::testing
