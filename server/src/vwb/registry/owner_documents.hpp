#pragma once

// What an owner keeps on the server for its clients, and never read here: one key share
// (the highest revision wins) and one catalog per PC.
//   9374 = revision " " share        ; revision 1 to 2^63 - 1, share at least one byte
//   9375 = revision " " share / "0"  ; the share held after the request; "0" for none
//   9372 = ""                        ; every catalog of the owner
//   9373 = "part " pc " " revision " " index " " parts " " bytes, per part, by PC id,
//          then "end " catalogs
// A catalog is cut into parts of the session's payload budget less a header allowance
// (41 + the revision's digits + twice the body length's digits), at least one byte; an
// empty body has no part but is counted. Handing a share or catalogs to a client is a
// handover for the operation log.
//
// Refusals: 1 a malformed payload; 2 a session not bound to an owner. 9374's refusals
// carry its tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vwb/records/catalogs.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_key_share(VwbRequestContext& request,
                                                std::string_view payload);
[[nodiscard]] VwbHandlerResult handle_catalog_fetch(VwbRequestContext& request,
                                                    std::string_view payload);

// Appends the owner's 9375 (and a handover when it has a share) to `outcome`.
[[nodiscard]] std::expected<void, VwbRegistryError>
key_share_reply(const VwbRequestContext& request, VwbConnection& connection,
                std::int64_t owner_id, VwbRequestOutcome& outcome);

[[nodiscard]] std::string
key_share_payload(const std::optional<vwb_records::StoredKeyShare>& share);

// A handover of the requesting session (its user name and address).
[[nodiscard]] VwbHandoverEvent vwb_handover_event(const VwbRequestContext& request,
                                                  VwbHandoverEvent::Kind kind, std::uint64_t value);

[[nodiscard]] std::vector<protocol::Frame> catalog_part_frames(const BackupKey16& pc_id,
                                                               std::uint64_t revision,
                                                               std::string_view body,
                                                               std::uint64_t payload_budget);

} // namespace kestrum
