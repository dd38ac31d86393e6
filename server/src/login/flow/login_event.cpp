#include "login/flow/login_event.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/asio_ip_address.hpp"
#include "login/flow/login_activation.hpp"
#include "login/flow/login_admission.hpp"
#include "login/flow/login_decision.hpp"
#include "login/refusals/login_trace.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

namespace {

// The admitted login's decision: the one the name checks made, or the authority's. Not
// a coroutine: the decision moves straight into the frame of the step that acts on it,
// and the frame below keeps room for one wait instead of one a branch.
boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
decide_admitted(const SessionRuntime& runtime, LoginFlow& flow, AdmissionResult& admitted) {
  if (admitted.kind == AdmissionResult::Kind::Decided) {
    return act_on_login_decision(runtime, flow, std::move(*admitted.decision));
  }
  return decide_login(runtime, flow);
}

} // namespace

boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
admit_and_decide(const SessionRuntime& runtime, LoginFlow& flow) {
  AdmissionResult admitted = co_await admit_login(runtime, flow);
  if (admitted.kind == AdmissionResult::Kind::Ended) {
    co_return std::nullopt;
  }
  co_return co_await decide_admitted(runtime, flow, admitted);
}

boost::asio::awaitable<EventCompletion>
run_login_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  // A login runs outside the handler slot (the executor's direct lane), so it has no
  // permit to lend while it waits for the account store.
  auto* request = std::get_if<std::unique_ptr<LoginRequest>>(&event.content);
  if (request == nullptr || !*request) {
    co_return EventCompletion::RuntimeFailure;
  }
  LoginFlow flow(runtime, std::move(*request));
  std::optional<AcceptedLoginDecision> decision = co_await admit_and_decide(runtime, flow);
  if (!decision) {
    co_return flow.completion.value_or(EventCompletion::RuntimeFailure);
  }
  co_return co_await activate_login(runtime, flow, std::move(*decision));
}

boost::asio::awaitable<EventCompletion> run_already_logged_in_event(const SessionRuntime& runtime,
                                                                    HandlerSlotScope* /*slot*/,
                                                                    SessionEvent event) {
  if (event.peer && runtime.record_minute_client_address) {
    runtime.record_minute_client_address(
        ip_address_of(event.peer->address()),
        runtime.connection_limits.load().reconnect_cooldown_enabled);
  }
  SessionReplyBlocks frames;
  if (std::optional<std::string> frame =
          build_login_error_frame(runtime, event.utf8, ProtocolTextKey::ALREADY_LOGGED_IN, {})) {
    frames.push_back(protocol::SharedBytes::freeze(std::move(*frame)));
  }
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
