// Transfer totals of online users: the figures the runtime and the link sync read, and
// the flush of every online account's totals at shutdown.

#include "core/saturating_count.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

std::uint8_t SessionRegistry::persist_transfer_totals() {
  stop_cleanup_retry_worker();
  if (!database_) {
    return kTransferTotalsWritten;
  }
  std::vector<SessionIdentity> identities;
  {
    const auto lock = lock_state();
    for (const auto& [key, user] : state_.users) {
      for (const SessionEntry& entry : user.terminals) {
        if (entry.committed()) {
          identities.push_back(entry.record->identity);
        }
      }
    }
  }
  // Every account is written: one that fails must not cost the others their totals.
  std::optional<SessionRegistryError> first_error;
  for (const SessionIdentity& identity : identities) {
    if (identity.account) {
      const auto [downloads, uploads] = transfer_totals_by_username(identity.name)
                                            .value_or(std::pair{
                                                identity.transfer_counters.total_downloads,
                                                identity.transfer_counters.total_uploads});
      if (!set_transfer_counts(*database_, *identity.account, downloads, uploads) && !first_error) {
        first_error = SessionRegistryError::TransferPersistenceFailed;
      }
    }
    persist_cloak_state(*database_, identity);
  }
  return first_error ? static_cast<std::uint8_t>(*first_error) : kTransferTotalsWritten;
}

} // namespace kestrum
