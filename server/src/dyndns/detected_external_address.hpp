#pragma once

// The server's detected external IPv4 address: one shared record, created empty by the
// service start and filled by external-address detection (the address lookup and the
// router's report); logins read the reported address to tell a client's address behind
// the same router. Each field is an atomic of its own and no lock guards the record, so
// a reader may see one field of a newer pass beside another of an older one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/network_address.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

struct DetectedExternalAddress {
  // The address last reported as detected, first octet most significant; 0: none yet.
  // Shared as it is with SessionRuntime::detected_external_ipv4.
  FlagCell<std::uint32_t> reported_address = make_flag_cell<std::uint32_t>(0);
  // The last public address the router reported; 0: none.
  std::atomic<std::uint32_t> upnp_candidate{0};
  // 0 no lookup yet, 1 the last lookup succeeded, 2 it failed.
  std::atomic<std::uint8_t> lookup_status{0};
  // Where reported_address came from: 1 the dynamic DNS provider (its address echo or
  // its port check), 2 the router; 0 before any.
  std::atomic<std::uint8_t> reported_source{0};
  // Which source the service takes the address from: 0 not chosen yet, 1 the dynamic DNS
  // link (once it has published an address, the router's reports are only kept as
  // upnp_candidate), 2 the router.
  std::atomic<std::uint8_t> source_choice{0};
};

inline constexpr std::uint8_t kExternalAddressFromProvider = 1;
inline constexpr std::uint8_t kExternalAddressFromRouter = 2;

// Records a public `address` the provider reported: stored as the reported address with
// status succeeded and source 1; when no address was stored before or another one was,
// writes "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=<dotted> source=<source_word>".
// The caller has checked that the address is public. True when the address changed.
bool record_provider_address(DetectedExternalAddress& detected, const IpAddress& address,
                             std::string_view source_word);

} // namespace kestrum
