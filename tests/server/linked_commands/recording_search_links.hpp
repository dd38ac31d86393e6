#pragma once

// The link side of searches as the search tests script it: the links it floods and
// what it flooded, the links beyond each one, and the links that died.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "linked_commands/link_search_desk.hpp"

namespace kestrum::testing {

class RecordingSearchLinks : public SearchLinkPort {
public:
  std::vector<LinkRef> links;
  std::vector<LinkRef> downstream;
  std::vector<LinkRef> dead;
  std::vector<std::string> flooded;

  std::vector<LinkRef> flood(const LinkFrame& frame) override {
    flooded.emplace_back(frame.payload.view());
    return links;
  }
  // A server is out of reach once a link of it is dead.
  bool server_reachable(std::int32_t server_id) const override {
    return std::ranges::none_of(
        dead, [server_id](const LinkRef& link) { return link.server_id == server_id; });
  }
  bool any_synchronized() const override { return !links.empty(); }
  std::vector<LinkRef> downstream_of(const LinkRef&) const override { return downstream; }
  bool alive(const LinkRef& link) const override {
    return std::ranges::find(dead, link) == dead.end();
  }
};

} // namespace kestrum::testing
