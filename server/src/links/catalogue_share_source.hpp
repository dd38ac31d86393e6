#pragma once

// The share catalogue as the initial sync snapshot reads it: its mutation word and its
// totals with duplicates removed (a read of the share database; blocks).

#include <memory>

#include "links/initial_sync_snapshot.hpp"

namespace kestrum {

struct ShareCatalogue;

// `catalogue` must not be null.
[[nodiscard]] std::shared_ptr<const LinkShareSource>
catalogue_share_source(std::shared_ptr<ShareCatalogue> catalogue);

} // namespace kestrum
