/*
 * Turns the directory records of departed users into transfer counts and stores them in one batch.
 * Both public functions share the same collecting step; the settling one leaves out each record's
 * own figures and writes the result, while the other returns it to a caller that chooses.
 */
#include "delivery/transfers/departed_transfer_totals.hpp"

#include "core/diagnostic_line.hpp"
#include "persistence/accounts/account_mutations.hpp"

namespace kestrum {
namespace {

std::optional<SettledTransferTotals> settled_totals_of(const NetworkUserDirectory& directory,
                                                       const NetworkUserView& removed,
                                                       bool include_own) {
  if (removed.suppressed) {
    return std::nullopt;
  }
  // The directory is asked with the whole record, so it must still be able to answer for a user
  // who is already removed. No totals means the record is left out, not stored as zero.
  const std::optional<RemoteTransferFigures> totals =
      directory.transfer_totals_of(removed, include_own);
  if (!totals) {
    return std::nullopt;
  }
  return SettledTransferTotals{removed.name, totals->total_downloads, totals->total_uploads};
}

} // namespace

void settle_departed_transfer_totals(const Database& db, const NetworkUserDirectory& directory,
                                     std::span<const NetworkUserView> removed) {
  std::vector<TransferCountItem> items;
  for (SettledTransferTotals& totals : collect_departed_transfer_totals(directory, removed, false)) {
    items.push_back(TransferCountItem{std::move(totals.nick), totals.downloads, totals.uploads});
  }
  // When no record yields totals, the store is not touched.
  if (items.empty()) {
    return;
  }
  if (auto stored = record_transfer_counts(db, items); !stored) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED departed-transfer-totals")
        .field("error", error_text(stored.error()))
        .emit();
  }
}

std::vector<SettledTransferTotals>
collect_departed_transfer_totals(const NetworkUserDirectory& directory,
                                 std::span<const NetworkUserView> removed, bool include_own) {
  std::vector<SettledTransferTotals> settled;
  for (const NetworkUserView& record : removed) {
    // Records are taken one by one without merging, so two removed records of the same nick give
    // two entries, in the order of the input.
    if (std::optional<SettledTransferTotals> totals =
            settled_totals_of(directory, record, include_own)) {
      settled.push_back(std::move(*totals));
    }
  }
  return settled;
}

} // namespace kestrum
