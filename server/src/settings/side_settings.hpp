#pragma once

// The four values of the OpenNap runtime settings that are not kept in the runtime
// document but each in a small settings section of its own: the IPv6 listening switch
// ("network_ipv6"), the multi-login switch ("multi_login"), the TLS listener switch
// ("open_nap_tls") and the backup-storage settings ("vwb_backup").
//
// The OpenNap settings load fills them into the freshly normalised runtime record with
// `read_ipv6_multilogin_backup_settings`, and an apply stores those that changed with
// `write_ipv6_multilogin_backup_settings`. Both run on the connection of the OpenNap
// settings operation and inside its BEGIN IMMEDIATE transaction, so the side sections
// change together with the OpenNap sections or not at all; neither begins or ends a
// transaction. Their AccountStoreError reaches the OpenNap settings operation as its
// Persistence error.
//
// Reading is lenient (the rules of network_ipv6.hpp, multi_login.hpp, open_nap_tls.hpp
// and vwb_backup.hpp): an absent section gives the default silently, an unusable
// document gives the default and the section's diagnostic line, and only a database
// failure stops the read. The side sections carry their own revisions and are written
// without a revision check: the caller's check of the OpenNap settings revision guards
// the whole apply.

#include <expected>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/vwb_backup.hpp"

namespace kestrum {

// The side values of the runtime settings, at their defaults: IPv6 listening on,
// multi-login off, TLS listener on, backup storage off (24 hours, 7 generations).
struct SideSettings {
  bool listen_ipv6 = true;
  bool multi_login = false;
  bool open_nap_tls = true;
  VwbBackupSettings vwb_backup;

  friend bool operator==(const SideSettings&, const SideSettings&) = default;
};

// Reads "network_ipv6", "multi_login", "open_nap_tls" and "vwb_backup", in this order;
// the first database failure ends the read with that error and nothing further is read.
[[nodiscard]] std::expected<SideSettings, AccountStoreError>
read_ipv6_multilogin_backup_settings(Connection& connection);

// Writes, in this order, each value of `next` that differs from `current`: the IPv6
// switch, the multi-login switch, the TLS switch, the backup-storage settings (written
// when any of the seven fields differs). Values that are equal write nothing, so their
// sections keep their revisions. The first failure ends the operation; writes already
// made stay in the caller's transaction for it to roll back.
[[nodiscard]] std::expected<void, AccountStoreError>
write_ipv6_multilogin_backup_settings(Connection& connection, const SideSettings& current,
                                      const SideSettings& next, std::string_view updater);

} // namespace kestrum
