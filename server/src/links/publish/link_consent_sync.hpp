#pragma once

// The consent relay: for each user whose login consent changed here, a fresh user
// record (8013) to the Kestrum links, which carry the consent state in its extension,
// run as a lifecycle job so it stays in order with the user's logins and logouts. A
// user not online here is no failure; a publication that failed writes
// "KESTRUM_SERVER_LINK_CONSENT_DEGRADED" besides its own line. One name at a time; the
// task ends when the queue closes, or at the first name after the link runtime has gone
// (closing the queue, so producers stop queueing).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "links/relay_queue.hpp"

namespace kestrum {

class ServerLinkRuntime;

boost::asio::awaitable<void> run_link_consent_sync(RelayReceiver<std::string> changes,
                                                   std::weak_ptr<ServerLinkRuntime> links);

} // namespace kestrum
