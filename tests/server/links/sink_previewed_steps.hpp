#pragma once

// The inbound sink's previewed steps as the link code takes them: a collision preview of
// the records, then the step with it, and again with a fresh preview while the step
// hands its input back because the preview went stale.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>

#include "links/link_event_sinks.hpp"

namespace kestrum::testing {

// More tries than any test's other threads can make stale in a row.
inline constexpr int kPreviewTries = 1000;

inline const LinkSyncDeadline kNoSyncDeadline{.at = std::chrono::steady_clock::time_point::max()};

// One live remote user admitted (preview_user_collisions,
// admit_remote_user_with_preview); CollisionPreviewStale when every try went stale.
inline std::expected<AdmissionOutcome, LinkSinkError>
admit_with_fresh_preview(const LinkInboundSink& sink, const RemoteUserRecord& record,
                         bool record_events = false) {
  for (int attempt = 0; attempt < kPreviewTries; ++attempt) {
    const auto preview = sink.preview_user_collisions(std::span(&record, 1));
    if (!preview) {
      return std::unexpected(preview.error());
    }
    auto admitted = sink.admit_remote_user_with_preview(*preview, record, record_events);
    if (!admitted) {
      return std::unexpected(admitted.error());
    }
    if (auto* outcome = std::get_if<AdmissionOutcome>(&*admitted)) {
      return std::move(*outcome);
    }
  }
  return std::unexpected(LinkSinkError::CollisionPreviewStale);
}

// A peer's initial sync applied (preview_user_collisions,
// apply_sync_snapshot_with_preview), as the sync completion applies it.
inline std::expected<SyncApplied, LinkSinkError>
sync_with_fresh_preview(const LinkInboundSink& sink, SyncSnapshot snapshot, std::int64_t link_id,
                        LinkSyncDeadline deadline = kNoSyncDeadline) {
  for (int attempt = 0; attempt < kPreviewTries; ++attempt) {
    const auto preview = sink.preview_user_collisions(snapshot.users);
    if (!preview) {
      return std::unexpected(preview.error());
    }
    auto answer = sink.apply_sync_snapshot_with_preview(*preview, std::move(snapshot), link_id, deadline);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    if (auto* applied = std::get_if<SyncApplied>(&*answer)) {
      return std::move(*applied);
    }
    snapshot = std::get<SyncSnapshot>(std::move(*answer));
  }
  return std::unexpected(LinkSinkError::CollisionPreviewStale);
}

} // namespace kestrum::testing
