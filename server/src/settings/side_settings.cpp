/*
 * Moves the four side values between their sections and one SideSettings, leaving each section's
 * format to its own functions. The read hands out the record only once all four reads have
 * succeeded; the write takes two such records and decides from their differences which sections to
 * touch.
 */
#include "settings/side_settings.hpp"

#include <utility>

#include "settings/multi_login.hpp"
#include "settings/network_ipv6.hpp"
#include "settings/open_nap_tls.hpp"

namespace kestrum {

std::expected<SideSettings, AccountStoreError>
read_ipv6_multilogin_backup_settings(Connection& connection) {
  SideSettings settings;
  auto listen_ipv6 = read_network_ipv6_switch(connection);
  if (!listen_ipv6) {
    return std::unexpected(std::move(listen_ipv6.error()));
  }
  settings.listen_ipv6 = *listen_ipv6;
  auto multi_login = read_multi_login_switch(connection);
  if (!multi_login) {
    return std::unexpected(std::move(multi_login.error()));
  }
  settings.multi_login = *multi_login;
  auto tls = read_open_nap_tls_settings(connection);
  if (!tls) {
    return std::unexpected(std::move(tls.error()));
  }
  // Only this member is taken over, so the comparison in the write sees nothing else of the TLS
  // settings.
  settings.open_nap_tls = tls->enabled;
  auto backup = read_vwb_backup_settings(connection);
  if (!backup) {
    return std::unexpected(std::move(backup.error()));
  }
  settings.vwb_backup = std::move(*backup);
  return settings;
}

std::expected<void, AccountStoreError>
write_ipv6_multilogin_backup_settings(Connection& connection, const SideSettings& current,
                                      const SideSettings& next, std::string_view updater) {
  // `current` must match what is stored, since nothing is read again here: if it says true while
  // the section holds false, a `next` of true is not written.
  if (next.listen_ipv6 != current.listen_ipv6) {
    if (auto written = write_network_ipv6_switch(connection, next.listen_ipv6, updater); !written) {
      return written;
    }
  }
  if (next.multi_login != current.multi_login) {
    if (auto written = write_multi_login_switch(connection, next.multi_login, updater); !written) {
      return written;
    }
  }
  if (next.open_nap_tls != current.open_nap_tls) {
    if (auto written = write_open_nap_tls_settings(connection, next.open_nap_tls, updater);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (next.vwb_backup != current.vwb_backup) {
    return write_vwb_backup_settings(connection, next.vwb_backup, updater);
  }
  return {};
}

} // namespace kestrum
