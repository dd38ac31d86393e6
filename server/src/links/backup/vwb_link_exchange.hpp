#pragma once

// The link runtime's backup exchange over the backup-storage service: each operation is
// the service's entry point of the same purpose (hello, its judgement, the announcements
// for a new link, the dump, one received message, the links lost).

#include <memory>

#include "links/link_backup_exchange.hpp"

namespace kestrum {

class VwbBackupService;

[[nodiscard]] std::shared_ptr<LinkBackupExchange>
make_vwb_link_exchange(std::shared_ptr<VwbBackupService> service);

} // namespace kestrum
