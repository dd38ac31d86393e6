#pragma once

// The ban (8023 marker, 8024 rows) and registered-account (8025 marker, 8026 rows)
// sections of a peer's initial sync. After the sync none reaches these handlers (the
// loop's gate refuses them).
//
// A marker opens its section once, in order ("8023-out-of-order": only first;
// "8025-out-of-order": not after user states), and moves the phase whether or not the
// section is taken: bans only from a peer that dialled this server (else SYNC_DISCARDED
// outbound-keep-own), registered accounts only with the registered sync on at link
// start and, except from a Kestrum peer, from a peer that dialled this server (Kestrum
// with the sync off: registered-sync-off; others: outbound-keep-own). Rows must decode
// (SYNC_DISCARDED dropped; a ban row with negative numbers or times that do not render:
// invalid-row), come in their section ("<type>-out-of-order"), and are forgotten
// silently when the section was not taken; of ban rows with the same two masks only
// the first is kept.

#include "links/inbound/inbound_message.hpp"
#include "links/inbound/inbound_sync.hpp"

namespace kestrum {

// 8023 to 8026 during the sync.
[[nodiscard]] InboundVerdict handle_sync_section(const InboundLinkContext& link, InboundSync& sync,
                                                 const InboundLinkMessage& message);

} // namespace kestrum
