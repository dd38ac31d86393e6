#pragma once

// Server pong replies from links. An operator pings every linked server from a channel
// (the link side keeps the pending pings as (channel, pinged server)); each server
// answers with a pong over its link:
//
//   pong = server-name SP "pingall" SP host-name SP sent-ms   ; exactly four fields
//   sent-ms = [ "+" ] decimal digits, at most 2^32 - 1: the pinging server's monotonic
//             clock in milliseconds when it sent the ping
//
// match_server_pong reads a reply text: when it is a pong of a pending ping (the first
// field equal, byte for byte, to the pinged server's name; the first match in order), it
// answers the announcement for that ping's channel, text 28 "{channel} Server Pong from
// {hostname}: {elapsed_ms} Ms.", where the elapsed time is `now_ms` minus sent-ms with
// 32-bit wrap-around, written with thousands separators (0 when sent-ms is not a valid
// number). A payload that does not decode in the link's encoding, has another number of
// fields, or whose second field is not exactly "pingall" is no pong.
//
// render_pong_reply reads a pong the link side already decoded, in the form its peers
// answer a channel's ping of every server:
//
//   reply = server-name SP "pingall" SP channel SP sent-ms   ; exactly four fields
//
// The server is looked up by name among the (host name, server name) pairs of the known
// publications (the first match); the announcement is the same text 28, for the reply's
// channel, with the pair's host name. None for another form or an unknown server.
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

struct PendingServerPing {
  std::string channel;
  std::string server;
};

// (host name, server name)
using ServerNamePair = std::pair<std::string, std::string>;

[[nodiscard]] std::optional<std::string>
render_pong_reply(std::string_view text, ProtocolLanguage language,
                  std::span<const ServerNamePair> servers, std::uint32_t now_ms);

// `link_utf8`: the link's text encoding (true UTF-8, false CP932).
[[nodiscard]] std::optional<std::string>
match_server_pong(std::string_view payload, bool link_utf8, ProtocolLanguage language,
                  std::span<const PendingServerPing> pending, std::uint32_t now_ms);

} // namespace kestrum
