#pragma once

// The replies of the whois handler: whois (604) and who-was (605), and message 10121.
//
// Byte grammar (fields joined by single spaces; P = bytes as given, Q = DQ bytes DQ
// with nothing escaped or examined, N = unsigned decimal):
//
//   604   = nick(P) level(Q) online-seconds(N) channels(Q) status(Q) shared(N)
//           downloads(N) uploads(N) link-speed(N) client(Q)
//           [ SP first-total(N) second-total(N) addresses(P) connecting-ports(P)
//             data-ports(P) email(P) server(P) ]           ; 10 or 17 fields
//   605   = nick(P) level(Q) last-seen(N)
//   10121 = name(P) address(N) server(P) time(N) client(Q)
//
// Fields are written with push_fields (P as text, Q as QuotedField, N as a number), so
// an empty first field leaves no leading space. Texts must already be in the
// recipient's session encoding; nothing here converts or checks them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// The part of a whois reply that only privileged viewers get.
struct WhoisExtendedFields {
  std::uint64_t first_total = 0;
  std::uint64_t second_total = 0;
  std::string_view addresses;        // comma-joined over the user's terminals
  std::string_view connecting_ports; // comma-joined
  std::string_view data_ports;       // comma-joined
  std::string_view email;
  std::string_view server;
};

struct WhoisReply {
  std::string_view nick;
  std::string_view level; // the level's display name with any suffix
  std::uint64_t online_seconds = 0;
  std::string_view channels;
  std::string_view status;
  std::uint64_t shared = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint8_t link_speed = 0;
  std::string_view client;
  std::optional<WhoisExtendedFields> extended;
};

// The encoded 604 frame, or the frame error when it exceeds `max_payload`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_whois_reply_frame(const WhoisReply& reply, std::size_t max_payload);

// The bare 605 frame (for the caller to encode).
[[nodiscard]] Frame encode_whowas_reply(std::string_view nick, std::string_view level,
                                        std::uint64_t last_seen);

// The bare 10121 frame (for the caller to encode).
[[nodiscard]] Frame encode_who_was_reply(std::string_view name, std::uint64_t address,
                                         std::string_view server, std::uint64_t time,
                                         std::string_view client);

} // namespace kestrum::protocol
