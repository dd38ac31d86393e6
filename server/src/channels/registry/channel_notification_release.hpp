#pragma once

// A batch of channel notices on its way to the other members of a channel, delivered
// however the road ends.
//
// A join or a part answers the requesting terminal with frames and hands the notices for
// the other members to the requester's side, which writes the frames first and then
// releases the batch. When that side is gone before it could (the session closed while
// the event ran, or the reply was never taken), the members must still learn of the
// change: the holder (a DeferredRelease) delivers the batch when it is destroyed.
// Delivery offers each notice to its recipient's outgoing queue without waiting and
// reports refusals as one "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted=
// failed= queue_full= closed=" line (report_notification_drops).

#include <memory>
#include <string_view>

#include "channels/registry/channel_notification_delivery.hpp"
#include "runtime/deferred_release.hpp"

namespace kestrum {

class ChannelRegistry;

// The delivery of `batch` through `channels`, held until released; an empty holder when
// there is no registry or nothing to deliver. `kind` names the batch in the drop line;
// it must be a literal (it is kept as a view).
[[nodiscard]] DeferredRelease channel_notification_release(std::shared_ptr<ChannelRegistry> channels,
                                                           ChannelNotificationBatch batch,
                                                           std::string_view kind);

} // namespace kestrum
