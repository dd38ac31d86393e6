#pragma once

// Server pong replies from links. An operator pings every linked server from a channel;
// a peer may answer with a pong text that names itself and that channel:
//
//   reply   = server-name SP "pingall" SP channel SP sent-ms   ; exactly four fields
//   sent-ms = [ "+" ] decimal digits, at most 2^32 - 1: the pinging server's monotonic
//             clock in milliseconds when it sent the ping
//
// render_pong_reply reads such a reply, already decoded by the link side. The server is
// looked up by name, byte for byte, among the (host name, server name) pairs of the known
// publications (the first match); the announcement is text 28 "{channel} Server Pong from
// {hostname}: {elapsed_ms} Ms." for the reply's channel with the pair's host name, where
// the elapsed time is `now_ms` minus sent-ms with 32-bit wrap-around, written with
// thousands separators (0 when sent-ms is not a valid number). None for another form
// (tokenize_payload; the second field exactly "pingall") or an unknown server.
//
// Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// (host name, server name)
using ServerNamePair = std::pair<std::string, std::string>;

[[nodiscard]] std::optional<std::string>
render_pong_reply(std::string_view text, ProtocolLanguage language,
                  std::span<const ServerNamePair> servers, std::uint32_t now_ms);

} // namespace kestrum
