/*
 * Keeps the latest address per link name and direction, and answers the reverse question by
 * scanning both maps, which are keyed by name and not by address.
 */
#include "links/runtime/link_address_table.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum {

void LinkAddressTable::record(bool inbound, std::string_view host, std::uint16_t port,
                              std::string name) {
  const std::lock_guard lock(mutex_);
  Addresses& addresses = inbound ? advertised_ : dialled_;
  addresses.insert_or_assign(std::move(name), std::pair{std::string(host), port});
}

std::vector<std::string> LinkAddressTable::names_of(std::string_view host,
                                                    std::optional<std::uint16_t> port) const {
  std::vector<std::string> names;
  const std::lock_guard lock(mutex_);
  for (const Addresses* addresses : {&dialled_, &advertised_}) {
    for (const auto& [name, address] : *addresses) {
      if (encoding::ascii_iequals(address.first, host) && (!port || address.second == *port)) {
        names.push_back(name);
      }
    }
  }
  // A name may sit in both maps, and unique drops only adjacent equals, so the sort comes first:
  // a, c, a becomes a, a, c and then a, c.
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

} // namespace kestrum
