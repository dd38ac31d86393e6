#pragma once

// The per-user facts of the extension protocol's settings query: the asking user's
// level, whether the session carries the 16-byte friend key of its account, whether that
// account is on the friend list, and whether the client connects from a local network
// (IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 loopback, fe80::/10,
// fc00::/7; IPv4-mapped addresses as IPv4). Which settings each fact exempts the user
// from is the query's matter.
//
// Without a friend key the login authority is not asked. A failed friend lookup writes
// "KESTRUM_XKP_SETTINGS_DEGRADED error_id=friend-lookup" and counts as not a friend; the
// view is produced either way.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

class LoginAuthority;

struct XkpSettingsView {
  std::uint64_t level = 0;
  bool has_friend_key = false;
  bool is_friend = false;
  bool is_local_network = false;

  friend bool operator==(const XkpSettingsView&, const XkpSettingsView&) = default;
};

// `authority` may be null: the friend lookup then fails as above.
[[nodiscard]] boost::asio::awaitable<XkpSettingsView>
compute_xkp_settings_view(const LoginAuthority* authority, UserLevel level,
                          std::optional<AccountId> friend_key, IpAddress client_address);

} // namespace kestrum
