/*
 * Answers the share gate through the check installed in the runtime, or with a default result
 * (verdict 255, all figures 0) without one.
 */
#include "login/share_requirement.hpp"

#include <utility>

#include "runtime/session_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<ShareRequirementResult>
check_share_gate(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
                 ShareGate gate) {
  if (!runtime.share_requirement) {
    co_return ShareRequirementResult{};
  }
  co_return co_await runtime.share_requirement->check(session, std::move(exempt_name), gate);
}

} // namespace kestrum
