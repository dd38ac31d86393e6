#pragma once

// The registered accounts of this server as the Kestrum links learn of them:
//
//   publish_registered_account  the account a change names (registered_account_change.hpp)
//                               as its summary 8020 with the Kestrum extension (the point
//                               balance and its time; for a change of the recovery address
//                               also the address, "-" when none), flooded from this server
//                               to the Kestrum links. True when queued, or when nothing was
//                               to be told: no local link identity, registered accounts not
//                               synchronised by the link settings, no Kestrum link (then
//                               nothing is read), no present account. False after its
//                               "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=" line
//                               (registered-read-task, the read's label, registered-encode),
//                               or when the registry refused the envelope.
//   publish_registered_accounts the same for several changes in order, their accounts read
//                               in one pool job and their summaries queued under one
//                               registry lock; answers how many failed (each failure above,
//                               the refused envelopes without a line).
//   run_link_registered_sync    the registered-sync relay: the next change with those queued
//                               behind it (up to kRegisteredSyncBatch), published as one
//                               lifecycle job (so they stay in order with the logins and
//                               logouts), each failed one followed by
//                               "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED". It ends when
//                               the queue closes, or at the first change after the link
//                               runtime has gone (closing the queue, so producers stop).
//
// The summary's numbers are the account's downloads, uploads, last IPv4 address (as a
// signed 32-bit number), last-seen time and state bits, the order in which the receiving
// side reads them (linked_commands/linked_account_row.hpp). The credential is the
// account's password in link form: a secret, wiped with the summary, never logged.
//
// publish_registered_account is a job body: it never hands off work itself. The account is
// read on the blocking-work pool (in place without one); the registry lock is taken only
// to look for a link and to queue.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"

namespace kestrum {

class ServerLinkRuntime;

// The most changes one relay job publishes.
inline constexpr std::size_t kRegisteredSyncBatch = 256;

boost::asio::awaitable<bool> publish_registered_account(std::shared_ptr<ServerLinkRuntime> runtime,
                                                        RegisteredAccountChange change);

boost::asio::awaitable<std::size_t>
publish_registered_accounts(std::shared_ptr<ServerLinkRuntime> runtime,
                            std::vector<RegisteredAccountChange> changes);

boost::asio::awaitable<void>
run_link_registered_sync(RelayReceiver<RegisteredAccountChange> changes,
                         std::weak_ptr<ServerLinkRuntime> links);

} // namespace kestrum
