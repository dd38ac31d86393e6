#pragma once

// UserDirectory: who is online anywhere in the linked network, local users and users
// behind links, keyed by the lower-cased nick. So far only the lookups that the link sink
// operations and the linked point balance hook use; message delivery fills in the rest.
//
// Every lookup folds the nick itself, takes the directory's lock once and returns owned
// copies. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_address.hpp"

namespace kestrum {

// Where a nick is seen through one link.
struct RemoteLocation {
  std::uint32_t link_id = 0;
  std::string client{};
  std::uint16_t port = 0;
  std::optional<IpAddress> address{};

  friend bool operator==(const RemoteLocation&, const RemoteLocation&) = default;
};

// A user known to the directory.
struct NetworkUserView {
  std::string name{};
};

// Where a user is online.
struct UserPresence {
  enum class Kind : std::uint8_t { NotOnline, Local, Remote };
  Kind kind = Kind::NotOnline;
  std::uint32_t link_id = 0; // the owning link, for Remote

  friend bool operator==(const UserPresence&, const UserPresence&) = default;
};

class UserDirectory {
public:
  virtual ~UserDirectory() = default;
  // The user among local and linked users, or none.
  [[nodiscard]] virtual std::optional<NetworkUserView>
  lookup_network_user(std::string_view nick) const = 0;
  // Every location recorded for the nick, in the directory's order; empty when none.
  [[nodiscard]] virtual std::vector<RemoteLocation>
  remote_locations(std::string_view nick) const = 0;
  [[nodiscard]] virtual UserPresence find_user_presence(std::string_view nick) const = 0;
};

} // namespace kestrum
