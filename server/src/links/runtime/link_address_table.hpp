#pragma once

// LinkAddressTable: the address each link peer goes by, as opposed to the stored name
// its link is registered under: the host and port an outbound link dialled, and the host
// and port an accepting link's peer advertised in its login. A peer named by one of those
// addresses is found through it although no link's name matches (find_link_by_address's
// second phase).
//
// One entry per link name in each of the two maps, replaced when that name links again;
// an entry may outlive its link, so a reader checks the registry for the name. Entries
// are recorded only for authenticated peers, so the table holds at most one entry per
// configured server and direction. Thread-safe: its own lock, never held with another.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

class LinkAddressTable {
public:
  void record(bool inbound, std::string_view host, std::uint16_t port, std::string name);
  // The link names recorded for `host` (ASCII letters in either case) and, when given,
  // `port`, each once, in name order.
  [[nodiscard]] std::vector<std::string> names_of(std::string_view host,
                                                  std::optional<std::uint16_t> port) const;

private:
  using Addresses = std::map<std::string, std::pair<std::string, std::uint16_t>, std::less<>>;

  mutable std::mutex mutex_;
  Addresses dialled_;    // outbound links: name -> (host, port)
  Addresses advertised_; // accepted links: name -> (host, port)
};

} // namespace kestrum
