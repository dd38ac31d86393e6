#pragma once

// The storage participant's writes in progress as the end of every registry operation
// prunes them: a write stays only while its key names a local placement held by the
// console or a relay sent to it; every other is aborted (its part file deleted, its bytes
// given back to the reserve), and the upload progress of placements that are gone is
// forgotten. Under the registry lock.

#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

void drop_stale_relay_writes(VwbRegistryTables& state);
// Aborts and forgets the write in progress of `key`, when there is one.
void abort_relay_write(VwbRegistryTables& state, const BackupKey16& key);

} // namespace kestrum
