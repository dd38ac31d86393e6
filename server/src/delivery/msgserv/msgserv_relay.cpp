/*
 * Hands changes to the offline messages to whatever handler the link side has installed, and maps
 * operations to their message types. Both ways of relaying end in relay_msgserv_change, which
 * decodes the text, fetches the handler and awaits it. drop_offline_message stores a message first
 * and mirrors it through the same path only once it is written.
 */
#include "delivery/msgserv/msgserv_relay.hpp"

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/msgserv/msgserv_store.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// One table serves both directions, so a new kind needs its row here. Without it, msgserv_kind_of
// would not recognise its message and msgserv_message_type would answer MsgServList.
constexpr std::pair<MsgServKind, MessageType> kMessageOfKind[] = {
    {MsgServKind::List, MessageType::MsgServList},
    {MsgServKind::DeliverUnread, MessageType::MsgServDeliverUnread},
    {MsgServKind::Send, MessageType::MsgServSend},
    {MsgServKind::Delete, MessageType::MsgServDelete},
    {MsgServKind::Clear, MessageType::MsgServClear},
};

} // namespace

std::optional<MsgServKind> msgserv_kind_of(std::uint16_t message_type) noexcept {
  for (const auto& [kind, type] : kMessageOfKind) {
    if (wire(type) == message_type) {
      return kind;
    }
  }
  return std::nullopt;
}

MessageType msgserv_message_type(MsgServKind kind) noexcept {
  for (const auto& [known, type] : kMessageOfKind) {
    if (known == kind) {
      return type;
    }
  }
  return MessageType::MsgServList; // not reached: every kind has its row
}

boost::asio::awaitable<void> relay_msgserv_command(const SessionRuntime& runtime, MsgServKind kind,
                                                   std::string nick, std::string command_bytes,
                                                   bool utf8) {
  auto relaying = relay_msgserv_change(runtime.msgserv_relay, kind, std::move(nick),
                                       std::move(command_bytes), utf8);
  co_await std::move(relaying);
}

boost::asio::awaitable<void> relay_msgserv_change(std::shared_ptr<HookSlot<MsgServRelayHandler>> slot,
                                                  MsgServKind kind, std::string nick,
                                                  std::string command_bytes, bool utf8) {
  // Decoding comes before the handler lookup, so bytes that do not decode write their line even
  // when no link handler is installed.
  std::optional<std::string> text = protocol::decode_session_text(utf8, command_bytes);
  if (!text) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED relay-decode").emit();
    co_return;
  }
  // The slot holds the handler weakly; this shared pointer keeps it alive while its relay is
  // awaited.
  const std::shared_ptr<MsgServRelayHandler> handler = installed_hook(slot);
  if (!handler) {
    co_return;
  }
  const bool relayed = co_await handler->relay(kind, std::move(nick), std::move(*text));
  if (!relayed) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED relay").emit();
  }
}

boost::asio::awaitable<void> drop_offline_message(MsgServDrop drop, std::string sender,
                                                  std::string recipient, std::string text) {
  // A missing switch counts as off. This test precedes the one for the store, so a server with
  // MsgServ off writes no line about a missing database.
  if (!drop.enabled || !drop.enabled->load()) {
    co_return;
  }
  if (!drop.store || drop.pool == nullptr) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED no-database").emit();
    co_return;
  }
  const std::string key = encoding::unicode_lowercase(recipient);
  auto job = [store = drop.store, &key, &text, &sender] { return store->store_message(key, text, sender); };
  // Starts as an error, so only a completed store call can turn it into a success. An exception
  // from the pool becomes the same error and goes no further.
  std::expected<bool, AccountStoreError> written = std::unexpected(AccountStoreError{});
  try {
    auto running = drop.pool->run(std::move(job));
    written = co_await std::move(running);
  } catch (const std::exception&) {
    written = std::unexpected(AccountStoreError{}); // the pool is gone
  }
  if (!written || !*written) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED write").emit();
    co_return;
  }
  // The mirror carries the folded key: "Bob" and "hi there" become "bob hi there". The sender is
  // moved only here, after the job that referred to it has ended.
  auto mirroring = relay_msgserv_change(drop.relay, MsgServKind::Send, std::move(sender), key + ' ' + text, true);
  co_await std::move(mirroring);
}

} // namespace kestrum
