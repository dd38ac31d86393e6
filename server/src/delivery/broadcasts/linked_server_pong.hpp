#pragma once

// Server pong replies from links. An operator pings every linked server from a channel
// (ping-all); this server notes each ping it sends as a pending ping, and a linked
// server's console may answer with a pong text that names itself:
//
//   reply   = server-name SP "pingall" SP channel SP sent-ms   ; exactly four fields
//   sent-ms = [ "+" ] decimal digits, at most 2^32 - 1: the pinging server's monotonic
//             clock in milliseconds when it sent the ping
//
// A reply is announced only when it answers a pending ping: the first pending ping whose
// server name equals the reply's first field, byte for byte. The announcement is text 28
// "{channel} Server Pong from {hostname}: {elapsed_ms} Ms." with the pending ping's
// channel and host name, where the elapsed time is `now_ms` minus sent-ms with 32-bit
// wrap-around, written with thousands separators (0 when sent-ms is not a valid number).
// The third field is the channel the console echoes back, not a host name, so the host
// comes from the pending ping (the server's publication when the ping went out). None for
// another form (tokenize_payload; the second field exactly "pingall") or a reply to no
// pending ping: a pong for a ping this server never sent is not announced.
//
// match_server_pong is pure; PendingServerPings is thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// A ping this server sent to a linked server from a channel.
struct PendingServerPing {
  std::string channel;
  std::string server; // the name the server's console answers under
  std::string host;   // the server's host name, as the announcement names it
  std::uint32_t sent_ms = 0;

  friend bool operator==(const PendingServerPing&, const PendingServerPing&) = default;
};

// The announcement of a reply and the index of the pending ping it answers.
struct ServerPongMatch {
  std::size_t pending = 0;
  std::string announcement;

  friend bool operator==(const ServerPongMatch&, const ServerPongMatch&) = default;
};

[[nodiscard]] std::optional<ServerPongMatch>
match_server_pong(std::string_view text, ProtocolLanguage language,
                  std::span<const PendingServerPing> pending, std::uint32_t now_ms);

// The pings sent and not yet answered, oldest first. Bounded: at most kMaxPending
// entries (the oldest goes first), and an entry older than kPendingLifeMs is forgotten.
// An answered ping is taken out, so each ping is announced once.
class PendingServerPings {
public:
  static constexpr std::size_t kMaxPending = 256;
  static constexpr std::uint32_t kPendingLifeMs = 10 * 60 * 1000;

  void add(PendingServerPing ping);
  // The announcement of `text` when it answers a pending ping (taken out); none
  // otherwise.
  [[nodiscard]] std::optional<std::string> answer(std::string_view text, ProtocolLanguage language,
                                                  std::uint32_t now_ms);

private:
  void forget_expired(std::uint32_t now_ms);

  std::mutex mutex_;
  std::vector<PendingServerPing> pending_;
};

} // namespace kestrum
