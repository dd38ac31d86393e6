#pragma once

// The points that travel over links for users whose balance is not held here:
//
//   forward_point_delta    a change by `amount` that leaves `balance`, for a user behind
//                          a link: the user state update 8017 in its tail form, enveloped
//                          from this server, on that one link (a Kestrum link gets the
//                          balance with the change, a Vantrel link the balance alone).
//                          Sent; Failed after "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED
//                          error_id=point-delta-encode" (the update cannot be built) or
//                          with no line when the link is gone or refuses the envelope;
//                          NotForLinks without a local link identity or user directory,
//                          for a user not behind a link, and for a link of a dialect that
//                          carries no points (its changes are applied here instead).
//   publish_point_balance  the user's current balance to the linked servers: a user
//                          online here goes in the user record 8013 to the wide links; a
//                          user behind a link, whose account is here, in the tail form
//                          8017 to the wide links (the directory's figures follow). True
//                          when queued or nothing was to be told; false after its
//                          "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=" line
//                          (remote-points-task, the read's label, remote-points-encode;
//                          remote-points-display for a directory entry gone meanwhile).
//
// Job bodies: the account read runs on the blocking-work pool (in place without one);
// the registry lock is taken only to queue, never across a read or a wait.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "links/link_runtime.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<PointDeltaForward> forward_point_delta(std::shared_ptr<ServerLinkRuntime> runtime,
                                                              std::string user_name, std::int64_t amount,
                                                              std::int64_t balance);

boost::asio::awaitable<bool> publish_point_balance(std::shared_ptr<ServerLinkRuntime> runtime,
                                                   std::string user_name);

} // namespace kestrum
