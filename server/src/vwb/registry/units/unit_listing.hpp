#pragma once

// The unit listing (9332): an owner reads back its units, named ("keys ...") or one page
// in key order ("page <cursor> <limit>"). Each unit is one 9333 record
//   "unit" key kind size required n *( " " index " " rate " " absent " " mark ) " " h
//   *( " " holder-rate )
// with its fragments in index order (the holder device's rate brought to now, the
// absence flag, the placement mark), the number of registered share holders of a shared
// unit and as many of their rates, highest first, as fit the session's payload budget.
// A 9333 "end <count> <last key or ->" closes the answer; an unknown named key is a 9339
// code 5 among the records. Called by the dispatcher under the registry lock.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

struct UnitFragmentItem {
  std::uint8_t index = 0;
  std::uint32_t rate = 0; // as the wire carries it
  bool absent = false;
  std::array<std::uint8_t, 8> mark{};
};

// Appends " <rate>" for each holder rate in turn while the payload stays within `budget`
// bytes; the first rate that would pass it ends the list.
void append_holder_rates(std::string& payload, std::span<const std::uint32_t> rates,
                         std::uint64_t budget);

// The 9333 payload of one unit; holder rates are added while the payload stays within
// `budget` bytes.
[[nodiscard]] std::string format_unit_record(const vwb_records::ObjectRow& unit,
                                             std::span<const UnitFragmentItem> fragments,
                                             std::uint64_t holders,
                                             std::span<const std::uint32_t> holder_rates,
                                             std::uint64_t budget);

struct ShareHolderRates {
  std::uint64_t holders = 0;
  std::vector<std::uint32_t> rates; // as the wire carries them, highest first
  friend bool operator==(const ShareHolderRates&, const ShareHolderRates&) = default;
};

// The registered holders of `share_hash` other than `owner_id` (decaying ones left out)
// and their users' online rates; a failing rate lookup is logged (stage=holder-rates)
// and counts 0 for each.
[[nodiscard]] std::expected<ShareHolderRates, VwbRegistryError>
share_holder_rates(const VwbRegistryContext& call, VwbConnection& connection,
                   std::int64_t owner_id, const BackupKey32& share_hash);

[[nodiscard]] VwbHandlerResult handle_list_units(VwbRequestContext& request,
                                                 std::string_view payload);

} // namespace kestrum
