#include "links/admission/link_jobs.hpp"

#include <array>

#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace {

constexpr std::int64_t kPointStateKind = 3;
constexpr std::int64_t kPointFigureKind = 1;

void point_delta_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

// Queues one update, enveloped from `origin`, on every link of `dialect`; false when the
// envelope does not fit the link frame limit (nothing queued then).
bool queue_for_dialect(LinkRegistry& registry, std::int32_t origin, LinkDialect dialect,
                       const LinkFrame& update) {
  std::optional<LinkBroadcastTargets> wrapped =
      registry.broadcast_targets(origin, std::span(&update, 1));
  if (!wrapped) {
    return false;
  }
  for (const auto& [name, generation] : wrapped->targets) {
    const LinkSession* session = registry.session(name);
    if (session != nullptr && session->dialect == dialect) {
      registry.send_or_hold(name, generation, wrapped->envelopes.front());
    }
  }
  return true;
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
  // Checked for both before anything is queued, so a refusal queues nothing at all.
  if (!guard->broadcast_targets(*own, std::array{*state_update, *figure_update})) {
    co_return PointDeltaResult::NotPublished;
  }
  (void)queue_for_dialect(*guard, *own, LinkDialect::Kestrum, *figure_update);
  (void)queue_for_dialect(*guard, *own, LinkDialect::Vantrel, *state_update);
  co_return PointDeltaResult::Published;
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
