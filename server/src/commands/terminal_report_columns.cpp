#include "commands/terminal_report_columns.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/network_address.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

std::string dotted_ipv4(const std::uint8_t* octets) {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string remote_terminal_address(const TerminalReportRemote& remote) {
  using Kind = TerminalReportRemote::AddressKind;
  switch (remote.address_kind) {
  case Kind::Ipv4:
    return dotted_ipv4(remote.address.data());
  case Kind::Ipv6: {
    const bool mapped = std::all_of(remote.address.begin(), remote.address.begin() + 10,
                                    [](std::uint8_t b) { return b == 0; }) &&
                        remote.address[10] == 0xFF && remote.address[11] == 0xFF;
    if (mapped) {
      return dotted_ipv4(remote.address.data() + 12);
    }
    IpAddress address;
    address.family = IpAddress::Family::V6;
    address.octets = remote.address;
    return ip_address_text(address);
  }
  case Kind::None:
    break;
  }
  return "0.0.0.0";
}

} // namespace

std::vector<std::string> terminal_data_ports(std::span<const TerminalReportLocal> local) {
  std::vector<std::string> ports;
  ports.reserve(local.size());
  for (const TerminalReportLocal& terminal : local) {
    ports.push_back(fmt::format_int(terminal.data_port).str());
  }
  return ports;
}

std::vector<std::string> terminal_ports(std::span<const TerminalReportLocal> local,
                                        std::span<const TerminalReportRemote> remote) {
  std::vector<std::string> ports;
  ports.reserve(local.size() + remote.size());
  for (const TerminalReportLocal& terminal : local) {
    ports.push_back(fmt::format_int(terminal.port).str());
  }
  for (const TerminalReportRemote& terminal : remote) {
    ports.push_back(fmt::format_int(terminal.port).str());
  }
  return ports;
}

std::vector<std::string> terminal_clients(std::span<const TerminalReportLocal> local,
                                          std::span<const TerminalReportRemote> remote,
                                          ProtocolLanguage language) {
  std::vector<std::string> clients;
  clients.reserve(local.size() + remote.size());
  for (const TerminalReportLocal& terminal : local) {
    clients.push_back(terminal.encrypted
                          ? render_protocol_text(ProtocolTextKey::ENCRYPTED_CLIENT_INFO, language,
                                                 {{"client_info", terminal.client}})
                          : terminal.client);
  }
  for (const TerminalReportRemote& terminal : remote) {
    clients.push_back(terminal.client);
  }
  return clients;
}

std::vector<std::string> terminal_addresses(std::span<const TerminalReportLocal> local,
                                            std::span<const TerminalReportRemote> remote) {
  std::vector<std::string> addresses;
  addresses.reserve(local.size() + remote.size());
  for (const TerminalReportLocal& terminal : local) {
    addresses.push_back(terminal.ipv4 ? dotted_ipv4(terminal.ipv4->data()) : "0.0.0.0");
  }
  for (const TerminalReportRemote& terminal : remote) {
    addresses.push_back(remote_terminal_address(terminal));
  }
  return addresses;
}

} // namespace kestrum
