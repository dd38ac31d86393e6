#include "links/admission/link_jobs.hpp"

#include "core/diagnostic_line.hpp"
#include "links/registry/dialect_broadcast.hpp"

namespace kestrum {

namespace {

constexpr std::int64_t kPointStateKind = 3;
constexpr std::int64_t kPointFigureKind = 1;

void point_delta_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

} // namespace

boost::asio::awaitable<PointDeltaResult> publish_point_delta(PointDeltaJob job) {
  if (!job.directory) {
    co_return PointDeltaResult::NotApplicable;
  }
  const std::optional<NetworkUserView> user = job.directory->lookup_network_user(job.user_name);
  if (!user || user->link_id != 0) {
    co_return PointDeltaResult::NotApplicable;
  }
  const std::optional<std::int32_t> own = job.runtime->own_server_id();
  if (!own) {
    co_return PointDeltaResult::Published;
  }
  const bool console = user->level == UserLevel::Console;
  const auto state_update = protocol::encode_user_state_update(
      user->name, job.state, console, kPointStateKind, std::nullopt, LinkDialect::Vantrel);
  const auto figure_update =
      protocol::encode_user_state_update(user->name, job.state, console, kPointFigureKind,
                                         std::int64_t{job.figure}, LinkDialect::Kestrum);
  if (!state_update || !figure_update) {
    point_delta_degraded("point-delta-encode");
    co_return PointDeltaResult::NotPublished;
  }
  LinkRegistryGuard guard = job.runtime->registry().lock();
  // Both envelopes are built before anything is queued, so a refusal queues nothing.
  const bool queued = broadcast_dialect_frames(
      *guard, *own, frames_by_dialect(std::nullopt, *state_update, *figure_update), kWideDialects);
  co_return queued ? PointDeltaResult::Published : PointDeltaResult::NotPublished;
}

boost::asio::awaitable<void> queue_link_frames(FrameBatchJob job) {
  {
    LinkRegistryGuard guard = job.runtime->registry().lock();
    for (LinkFrameBatchEntry& entry : job.entries) {
      guard->send_or_hold(entry.server_name, entry.generation, std::move(entry.frame));
    }
  }
  co_return;
}

} // namespace kestrum
