#pragma once

// A user directory that reports the linked users and link routes a test lists, in its order;
// the lookups a test needs beyond those are its own to answer.

#include <string>
#include <utility>
#include <vector>

#include "delivery/directory/user_directory.hpp"

namespace kestrum::testing {

class ListedUsersDirectory : public UserDirectory {
public:
  std::vector<NetworkUserView> users;
  std::vector<LinkRoute> routes;

  std::vector<std::pair<std::string, NetworkUserView>> users_snapshot() const override {
    std::vector<std::pair<std::string, NetworkUserView>> out;
    for (const NetworkUserView& user : users) {
      out.emplace_back(user.name, user);
    }
    return out;
  }
  std::vector<LinkRoute> link_routes_sorted() const override { return routes; }
};

} // namespace kestrum::testing
