#include "login_event.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "login_activation.hpp"
#include "login_flow.hpp"
#include "session_runtime.hpp"

namespace kestrum {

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
  AcceptedLoginDecision accepted = std::move(*decision);
  co_return co_await activate_login(runtime, flow, std::move(accepted));
}

} // namespace kestrum
