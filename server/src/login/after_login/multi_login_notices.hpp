#pragma once

// The multi-login notice: when a user is logged in on several terminals that do not all
// come from one address, the terminals are told about each other. This file decides who
// is told what (multi_login_notice_receivers) and renders one receiver's lines
// (multi_login_notice_lines); multi_login_terminals.hpp collects the terminals and
// delivers.
//
// Terminal identity: two records belong to one terminal when both are local with the same
// session handle, or both remote with the same link id and terminal id (a remote terminal
// may have several records, one per endpoint its server reports).
//
// Address comparison: an IPv4-mapped IPv6 address equals its IPv4 address; otherwise
// addresses of one family compare byte for byte; an absent address equals nothing.
//
// Pure and thread-safe; results are owned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/network_address.hpp"
#include "registry/session_handle.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// A terminal of the user on a linked server.
struct RemoteTerminal {
  std::uint32_t link_id = 0;
  std::uint64_t terminal_id = 0;

  friend bool operator==(const RemoteTerminal&, const RemoteTerminal&) = default;
};

using MultiLoginTerminal = std::variant<SessionHandle, RemoteTerminal>;

// One line of the notice: the terminal it belongs to, its login time (Unix seconds) and
// its address, each absent when unknown.
struct MultiLoginRecord {
  MultiLoginTerminal terminal;
  std::optional<std::uint64_t> login_time;
  std::optional<IpAddress> address;

  friend bool operator==(const MultiLoginRecord&, const MultiLoginRecord&) = default;
};

// One terminal to tell, and the records it is shown, oldest login first.
struct MultiLoginReceiver {
  MultiLoginRecord receiver;
  std::vector<MultiLoginRecord> shown;

  friend bool operator==(const MultiLoginReceiver&, const MultiLoginReceiver&) = default;
};

// Whether two addresses are the same by the comparison above.
[[nodiscard]] bool same_login_address(const std::optional<IpAddress>& a,
                                      const std::optional<IpAddress>& b) noexcept;

// Who is told what when `fresh` logs in beside `others` (given in their order):
//   - nobody when there are no others, or when `fresh` has an address and every other
//     record has the same one;
//   - else the fresh terminal first, then (in the order of `others`) each terminal with a
//     record at another address than the fresh one's (every terminal when the fresh one
//     has no address), each terminal once;
//   - each receiver is shown every record (the fresh one's included) that does not
//     belong to its own terminal, sorted by login time with unknown times last (stable,
//     from the fresh record followed by `others`).
[[nodiscard]] std::vector<MultiLoginReceiver>
multi_login_notice_receivers(const MultiLoginRecord& fresh, std::span<const MultiLoginRecord> others);

// The lines of one receiver's notice in `language`: the heading MULTI_LOGIN_OTHER_IP,
// then one MULTI_LOGIN_TERMINAL line per record with MULTI_LOGIN_UNKNOWN in place of a
// missing address or login time.
[[nodiscard]] std::vector<std::string> multi_login_notice_lines(std::span<const MultiLoginRecord> shown,
                                                                ProtocolLanguage language);

} // namespace kestrum
