#pragma once

// The operators' notice about a login refused because the server admits only registered
// users: who tried, from where, with which client.
//
// The notice is UNREGISTERED_LOGIN_WALLOP ("[{origin_server}] Unregistered login
// rejected: username={username} / IP={source_ip} / client={client_info} /
// reason={localized_reason}"), rendered once in the runtime's protocol language with the
// reason UNREGISTERED_AUTH_REJECTION in the same language. It is sent only when it makes
// a message 404 within the maximum payload in both code pages; each operator who takes
// wallops (level Moderator or above, the WALLOP bit of its user mode clear) gets it in
// its own code page ('?' for characters CP932 cannot hold) through its budgeted outbox,
// without waiting.
//
// Thread-safe as far as the runtime's handles are.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// One refused login, as the notice shows it. Texts are UTF-8.
struct UnregisteredLoginAttempt {
  std::string username;
  std::string client;
  std::optional<std::string> client_version; // shown after the client text and a space
  std::string origin_server;
  IpAddress source_ip;
};

// How the notice's delivery went, recipient by recipient.
struct UnregisteredWallopCounts {
  std::uint64_t sent = 0;
  std::uint64_t full = 0;       // the outbox or its byte budget refused the frame
  std::uint64_t closed = 0;     // the session's outbox is gone

  friend bool operator==(const UnregisteredWallopCounts&, const UnregisteredWallopCounts&) = default;
};

// The notice's text; none when it does not make a message 404 within `max_payload` in
// CP932 and in UTF-8.
[[nodiscard]] std::optional<std::string>
build_unregistered_login_wallop(ProtocolLanguage language, std::size_t max_payload,
                                const UnregisteredLoginAttempt& attempt);

// Builds the notice with the runtime's language and payload limit and delivers it to the
// operators; none when the notice could not be built (nothing is sent then), else the
// delivery counts.
[[nodiscard]] boost::asio::awaitable<std::optional<UnregisteredWallopCounts>>
unregistered_login_wallop(const SessionRuntime& runtime, UnregisteredLoginAttempt attempt);

} // namespace kestrum
