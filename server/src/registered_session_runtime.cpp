/*
 * Completes on its first resumption, using neither argument.
 */
#include "registered_session_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_registered_event(OpenNapService service, SessionEvent event) {
  (void)service;
  (void)event;
  co_return;
}

} // namespace kestrum
