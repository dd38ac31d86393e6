/*
 * Builds the requester's view step by step from safe defaults to the friend lookup, the only step
 * that waits. Each early return hands back what is known so far, with `is_friend` still false.
 */
#include "login/extension_settings/xkp_settings_view.hpp"

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {

boost::asio::awaitable<XkpSettingsView>
compute_xkp_settings_view(const LoginAuthority* authority, UserLevel level,
                          std::optional<AccountId> friend_key, IpAddress client_address) {
  XkpSettingsView view;
  view.level = user_level_number(level);
  view.is_local_network = is_local_network_address(client_address);
  if (!friend_key) {
    co_return view;
  }
  // Set before the lookup, so a failed one costs the friend status but the session still counts as
  // having an account.
  view.has_friend_key = true;
  if (authority == nullptr) {
    DiagnosticLine("KESTRUM_XKP_SETTINGS_DEGRADED").field("error_id", "friend-lookup").emit();
    co_return view;
  }
  const auto found = co_await authority->lookup_nick_state(*friend_key);
  if (!found) {
    DiagnosticLine("KESTRUM_XKP_SETTINGS_DEGRADED").field("error_id", "friend-lookup").emit();
    co_return view;
  }
  view.is_friend = *found;
  co_return view;
}

} // namespace kestrum
