#pragma once

// What the auxiliary listeners (trap ports, meta ports) tell the server-link side when
// what they serve changes, so that linked servers can learn of it. The service start
// hands the supervisor a NoLinkNotifier, with or without server links: the link runtime
// has no operation that tells its peers of such a change. Implementations are
// thread-safe.

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class LinkNotifier {
public:
  virtual ~LinkNotifier() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void> notify_listeners_changed() = 0;
};

// Stateless: its operation completes at once and does nothing.
class NoLinkNotifier final : public LinkNotifier {
public:
  [[nodiscard]] boost::asio::awaitable<void> notify_listeners_changed() override { co_return; }
};

} // namespace kestrum
