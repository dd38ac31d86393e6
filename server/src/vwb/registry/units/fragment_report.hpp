#pragma once

// The fragment report (9353): a holder device names the roots of the fragments it really
// keeps, in numbered parts; after the last part every fragment the registry has on the
// device under another root is removed. A plain report charges the removed fragments'
// earned bytes to the holder's owner; a ledger report hands a running decay on instead.
// Only the device's newest session may report (else 20); a part that does not continue
// the report in progress is refused (1) and ends it. Silent on success; refusals carry
// no tag. Called by the dispatcher under the registry lock.

#include <cstdint>
#include <expected>
#include <set>
#include <string_view>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

// Removes the device's fragments whose roots are not in `kept`, in one transaction; the
// number removed.
[[nodiscard]] std::expected<std::uint64_t, VwbRegistryError>
finish_fragment_report(const VwbRegistryContext& call, std::int64_t device_id,
                       std::int64_t owner_id, bool ledger, const std::set<BackupKey32>& kept);

[[nodiscard]] VwbHandlerResult handle_fragment_report(VwbRequestContext& request,
                                                      std::string_view payload);

} // namespace kestrum
