/*
 * Answers the registry's share questions from the catalogue and turns a storage failure into one
 * diagnostic line and an empty optional, so callers never see a ShareError. None and an empty
 * container therefore differ: none says the read failed, an empty container that it worked and
 * found nothing.
 */
#include "shares/runtime/share_statistics.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::optional<ShareFiguresByHandle>
ShareStatistics::read_share_counts(std::span<const SessionHandle> handles) {
  auto counts = storage_.generation_counts(handles);
  if (!counts) {
    DiagnosticLine("KESTRUM_SHARE_COUNT_DEGRADED read-share-counts")
        .field("error_id", share_error_id(counts.error()))
        .emit();
    return std::nullopt;
  }
  return std::move(*counts);
}

std::optional<std::vector<SessionHandle>>
ShareStatistics::read_share_holders(std::string_view username_key, std::string_view file_name) {
  auto holders = storage_.share_holders(username_key, file_name);
  if (!holders) {
    DiagnosticLine("KESTRUM_SHARE_HOLDERS_DEGRADED read-share-holders")
        .field("error_id", share_error_id(holders.error()))
        .emit();
    return std::nullopt;
  }
  return std::move(*holders);
}

} // namespace kestrum
