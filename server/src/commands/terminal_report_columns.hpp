#pragma once

// The per-terminal columns of the report about a user who is online on several
// terminals: the user's local terminals first, then the terminals behind links (remote
// locations), one text per terminal and column. How the report prints them is the
// command's matter. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// What the columns read of a local terminal.
struct TerminalReportLocal {
  std::uint16_t data_port = 0; // as the client announced it
  std::uint16_t port = 0;      // the client's own TCP port
  std::string client{};
  bool encrypted = false; // the session runs over TLS or the encrypted stream
  std::optional<std::array<std::uint8_t, 4>> ipv4{};
};

// What the columns read of a terminal behind a link.
struct TerminalReportRemote {
  enum class AddressKind : std::uint8_t { Ipv4 = 0, Ipv6 = 1, None = 2 };

  std::uint16_t port = 0;
  std::string client{};
  AddressKind address_kind = AddressKind::None;
  std::array<std::uint8_t, 16> address{}; // IPv4 in the first four bytes
};

// The data port of each local terminal in decimal (remote terminals have none).
[[nodiscard]] std::vector<std::string> terminal_data_ports(std::span<const TerminalReportLocal> local);

// The port of each local, then each remote terminal, in decimal.
[[nodiscard]] std::vector<std::string> terminal_ports(std::span<const TerminalReportLocal> local,
                                                      std::span<const TerminalReportRemote> remote);

// The client text of each local terminal (an encrypted one as protocol text 198 around
// it, in `language`), then of each remote terminal.
[[nodiscard]] std::vector<std::string> terminal_clients(std::span<const TerminalReportLocal> local,
                                                        std::span<const TerminalReportRemote> remote,
                                                        ProtocolLanguage language);

// The address of each local terminal (dotted IPv4, "0.0.0.0" without one), then of each
// remote terminal ("0.0.0.0" without an address, dotted IPv4, IPv6 in its standard text
// form, an IPv4-mapped IPv6 address as dotted IPv4).
[[nodiscard]] std::vector<std::string>
terminal_addresses(std::span<const TerminalReportLocal> local,
                   std::span<const TerminalReportRemote> remote);

} // namespace kestrum
