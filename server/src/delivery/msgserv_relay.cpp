/*
 * Hands one decoded MsgServ command to the installed relay handler; a failure ends in a diagnostic
 * line or in silence, since the coroutine gives its caller no result.
 */
#include "delivery/msgserv_relay.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/session_text.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

std::shared_ptr<MsgServRelayHandler> installed_msgserv_relay(const SessionRuntime& runtime) {
  if (!runtime.msgserv_relay) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.msgserv_relay->mutex);
  // Locking the weak hook yields an owning pointer, so the handler stays alive through the awaited
  // relay even if its installer lets go of it meanwhile. An expired hook gives null, which the
  // caller treats like an empty slot.
  return runtime.msgserv_relay->hook.lock();
}

} // namespace

boost::asio::awaitable<void> relay_msgserv_command(const SessionRuntime& runtime, MsgServKind kind,
                                                   std::string nick, std::string command_bytes,
                                                   bool utf8) {
  std::optional<std::string> text = protocol::decode_session_text(utf8, command_bytes);
  if (!text) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED relay-decode").emit();
    co_return;
  }
  const std::shared_ptr<MsgServRelayHandler> handler = installed_msgserv_relay(runtime);
  if (!handler) {
    co_return;
  }
  const bool relayed = co_await handler->relay(kind, std::move(nick), std::move(*text));
  if (!relayed) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED relay").emit();
  }
}

} // namespace kestrum
