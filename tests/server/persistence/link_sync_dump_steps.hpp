#pragma once

// A linked server's sync dump stored as the inbound sink stores it: the rows prepared
// first, then the prepared dump applied in its one write transaction.

#include <expected>
#include <utility>

#include "persistence/links/link_sync_dump.hpp"

namespace kestrum::testing {

inline std::expected<void, AccountStoreError>
store_link_sync_dump(const Database& db, LinkSyncDump dump, const LinkSyncDeadline& deadline) {
  auto prepared = prepare_link_sync_dump(db, std::move(dump), deadline);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return apply_prepared_link_sync_dump(db, std::move(*prepared), deadline);
}

} // namespace kestrum::testing
