#include "links/initial_sync/initial_link_sync.hpp"

#include <chrono>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/initial_sync/initial_sync_plan.hpp"
#include "links/initial_sync/registered_follow_up.hpp"
#include "links/initial_sync/sync_frame_sender.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void initial_sync_degraded(std::string_view error_id, std::string_view cause = {}) {
  DiagnosticLine line("KESTRUM_SERVER_LINK_SYNC_DEGRADED");
  line.field("error_id", error_id);
  if (!cause.empty()) {
    line.field("cause", cause);
  }
  line.emit();
}

// What the runtime lacks for a sync: the first missing part, for the operator.
std::string_view missing_sync_part(bool sink, bool inbound, bool own_id, bool identity) {
  if (!sink) {
    return "no-registered-sync";
  }
  if (!inbound) {
    return "no-inbound-sink";
  }
  if (!own_id) {
    return "no-server-id";
  }
  return identity ? std::string_view() : "no-identity";
}

// Why the burst stopped part way: the shutdown, the deadline, or the write itself (the
// peer closed, or the byte budget refused a frame).
std::string unsent_cause(bool shutting_down, LinkDeadline deadline) {
  if (shutting_down) {
    return "shutdown";
  }
  return std::chrono::steady_clock::now() >= deadline ? "deadline" : "initial-sync-unsent";
}

} // namespace

asio::awaitable<InitialSyncOutcome> run_initial_link_sync(InitialLinkSyncStart start) {
  const std::shared_ptr<LinkAdmissionDesk> desk = start.desk.lock();
  if (!desk) {
    co_return std::unexpected(std::string("shutdown"));
  }
  const std::shared_ptr<ServerLinkRuntime> runtime = desk->shared_runtime();
  const LinkDeadline deadline = std::chrono::steady_clock::now() + start.time_limit;
  const std::shared_ptr<WatchValue<bool>> shutdown = runtime->stop_watch();
  if (shutdown->get()) {
    initial_sync_degraded("initial-sync-shutdown");
    co_return std::unexpected(std::string("initial-sync-shutdown"));
  }
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  const std::shared_ptr<LinkInboundSink>& inbound = runtime->inbound();
  const std::optional<std::int32_t> own_id = runtime->own_server_id();
  if (!sink || !inbound || !own_id || !runtime->identity()) {
    const std::string_view missing = missing_sync_part(
        sink != nullptr, inbound != nullptr, own_id.has_value(), runtime->identity().has_value());
    initial_sync_degraded("initial-sync-unavailable", missing);
    co_return std::unexpected(std::string(missing));
  }
  const bool with_points = start.dialect == LinkDialect::Kestrum || start.dialect == LinkDialect::Vantrel;
  const bool with_extensions = start.dialect == LinkDialect::Kestrum;
  auto gather = [sink, with_points, with_extensions] {
    return gather_initial_sync(*sink, with_points, with_extensions);
  };
  std::expected<InitialSyncData, RegisteredSyncError> data =
      std::unexpected(RegisteredSyncError::OnlineUserRead);
  if (BlockingPool* pool = runtime->pool(); pool != nullptr) {
    data = co_await pool->run(std::move(gather));
  } else {
    data = gather();
  }
  if (!data || std::chrono::steady_clock::now() >= deadline || shutdown->get()) {
    std::string_view cause = "shutdown";
    if (!data) {
      cause = error_text(data.error());
    } else if (std::chrono::steady_clock::now() >= deadline) {
      cause = "deadline";
    }
    initial_sync_degraded("initial-sync-unavailable", cause);
    co_return std::unexpected(std::string(cause));
  }
  const std::vector<ServerPublication> publications = runtime->with_publications(
      [&](ServerPublicationTable& table) { return table.initial_publications_for(start.server_name, 0); });

  InitialSyncPlanInputs inputs;
  inputs.form = SyncFrameForm{start.dialect, link_dialect_uses_utf8(start.dialect), start.big_endian,
                              start.frame_limit, *own_id};
  inputs.inbound = start.inbound;
  inputs.peer_generation = start.generation;
  inputs.budget = inbound->sync_budget();
  inputs.own_name = runtime->identity()->server_name();
  inputs.own_alias = inputs.own_name;
  std::expected<InitialSyncPlan, std::string_view> plan =
      plan_initial_sync(*data, publications, inputs);
  if (!plan) {
    co_return std::unexpected(std::string(plan.error()));
  }
  if (const std::optional<InitialSyncAccounts>& accounts = plan->accounts) {
    (void)runtime->registry().lock()->set_account_carry(
        start.server_name, start.generation,
        LinkLiveAccounts{accounts->left_out, accounts->left_out});
  }
  SyncFrameSender sender(SyncSenderOptions{
      start.writer, deadline, inputs.budget.total,
      start.big_endian && start.compression == LinkCompressionMode::Max, inputs.form, shutdown});
  for (SyncWireFrame& frame : plan->frames) {
    const bool sent = co_await sender.send(std::move(frame));
    if (!sent) {
      co_return std::unexpected(unsent_cause(shutdown->get(), deadline));
    }
  }
  const bool flushed = co_await sender.flush();
  // Only a Kestrum peer takes accounts after the burst (the summary travels to no other).
  if (flushed && plan->accounts && plan->accounts->left_out != 0 &&
      start.dialect == LinkDialect::Kestrum) {
    start_registered_follow_up(runtime, RegisteredFollowUp{start.server_name, start.generation,
                                                           plan->accounts->left_out,
                                                           std::move(plan->accounts->handled),
                                                           {}});
  }
  if (!flushed) {
    co_return std::unexpected(unsent_cause(shutdown->get(), deadline));
  }
  co_return InitialSyncOutcome{};
}

} // namespace kestrum
