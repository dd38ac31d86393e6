#include "commands/port_speed_events.hpp"

#include "commands/privileged_target_mutation.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/data_port_probe_scheduler.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

// Awaits a delegated change's answer: true when it arrived and did not fail.
boost::asio::awaitable<bool> delegated_change_applied(DelegatedChangeReceiver receiver) {
  std::optional<DelegatedChangeOutcome> outcome = co_await receiver.wait();
  if (!outcome) {
    co_return false;
  }
  co_return std::visit([](const auto& result) { return result.has_value(); }, *outcome);
}

// Hands a delegated change over and waits for it, writing `event_name`'s lines; true
// when it was applied.
boost::asio::awaitable<bool>
await_delegated_change(std::expected<DelegatedChangeReceiver, SessionRegistryError> started,
                       std::string_view event_name) {
  if (!started) {
    DiagnosticLine(std::string(event_name) + " lifecycle-backpressure").emit();
    co_return false;
  }
  const bool applied = co_await delegated_change_applied(std::move(*started));
  if (!applied) {
    DiagnosticLine(std::string(event_name) + " lifecycle").emit();
  }
  co_return applied;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_speed_change_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                       SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const auto speed = protocol::decode_link_speed_change(*frame);
  if (speed.is_parsed()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto started =
        runtime.registry->change_link_speed(executor, std::nullopt, *event.session, speed.value());
    (void)co_await await_delegated_change(std::move(started), "KESTRUM_SPEED_CHANGE_DEGRADED");
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion>
run_data_port_change_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                           SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const auto port = protocol::decode_data_port_change(*frame);
  if (port.is_parsed()) {
    std::string text = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
    const auto executor = co_await boost::asio::this_coro::executor;
    auto started = runtime.registry->change_data_port(executor, std::nullopt, *event.session,
                                                      std::nullopt, port.value(), std::move(text));
    const bool applied =
        co_await await_delegated_change(std::move(started), "KESTRUM_DATA_PORT_CHANGE_DEGRADED");
    // The new port is checked where the service runs data-port probes. A port that does
    // not answer as a client's is set back to 0 (firewalled) by the probe, here and on the
    // linked servers alike, which until then hold the port as announced.
    if (applied && runtime.data_port_probe) {
      runtime.data_port_probe->schedule(*event.session);
    }
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion>
run_privileged_target_mutation_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                     SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const std::optional<protocol::DataPortRequest> request = protocol::decode_data_port_request(*frame);
  const SessionSummary actor = runtime.registry->session_summary(*event.session);
  if (!request || !actor.found()) {
    DiagnosticLine("KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED actor-state").emit();
    co_return complete_with_frames(event, {});
  }
  PrivilegedTargetMutationRequest mutation{
      PrivilegedTargetRequester{*event.session, actor.name, static_cast<UserLevel>(actor.level)},
      *request, event.utf8};
  PrivilegedTargetMutationResult result =
      co_await run_privileged_target_mutation(runtime, std::move(mutation));
  if (result.outcome == PrivilegedTargetOutcome::Completed) {
    const SessionSummary now = runtime.registry->session_summary(*event.session);
    const std::optional<std::string> target =
        protocol::decode_session_text(event.utf8, request->nick);
    const std::optional<protocol::PortOrSpeed> value = protocol::read_port_or_speed(*request);
    if (!now.found() || now.name != actor.name || now.level != actor.level) {
      DiagnosticLine("KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED stale-actor-before-forward")
          .emit();
    } else if (target && value) {
      co_await broadcast_privileged_target_to_links(runtime, protocol::message_type_of(*request),
                                                    actor.name, *target, value->value);
    }
  }
  co_return complete_with_frames(event, std::move(result.frames));
}

} // namespace kestrum
