#pragma once

// PUT /api/v1/admin/settings/channel: the channel settings page, whose document covers
// two stores with revisions of their own, the runtime settings (If-Match) and the
// channel runtime policy (`policyRevision`). Both are written in one transaction, both
// revisions raised by one, and the new policy handed to the live policy holder.
//
// In this order, the first failing step answering:
//   401, 500, 415/413/400/422, 428   the pipeline's front (settings_write_pipeline.hpp);
//                                    500 also without the live channel policy
//   503 "channel_settings_unavailable" the settings or the policy cannot be loaded
//   412 "revision_conflict"          If-Match is not the stored settings revision, or
//                                    policyRevision not the stored policy revision
//                                    (checked again inside the transaction)
//   400 "invalid_channel_settings"   a member rule: an invite alias over 32 characters,
//                                    with white space, a leading ">" or "~" or a reserved
//                                    word; force-enter rules (an empty or repeated
//                                    channel, no level or a repeated one, a channel that
//                                    is not registered); retention or a flood number 0
//                                    (the switches off too); the policy's ranges (caps
//                                    0..15 and 0..1023, byte limit 1.., anonymous cap 2..)
//   503 "channel_settings_unavailable" any other failure of the store
//   200                              the page's document with both new revisions
// The live channels are not touched. The store steps run on the blocking-work pool.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter channel_settings_write_route(SettingsRouteState state);

} // namespace kestrum
