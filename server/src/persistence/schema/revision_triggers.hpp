#pragma once

// The revision triggers of the main database: each raises the revision of one scope in
// `admin_read_revisions` after a row of one table is inserted, updated or deleted, so a
// reader that saw revision N knows its copy is current while the revision is still N.
//
// Every trigger has one form, and SQLite stores its text byte for byte (the schema
// checkpoints compare it exactly):
//   CREATE TRIGGER {prefix}_after_{event} AFTER {EVENT} ON {table} BEGIN UPDATE
//   admin_read_revisions SET revision = revision + 1 WHERE scope = '{scope}'; END
// (one line), with event insert, update and delete in that order. Pure, thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::schema_text {

// The triggers over one table.
struct RevisionTriggerSet {
  std::string_view prefix;
  std::string_view table;
  std::string_view scope;
  bool on_update = true; // friend accounts are only inserted and deleted
};

inline constexpr RevisionTriggerSet kAdminReadUsersTriggers{"admin_read_users", "users", "users"};
inline constexpr RevisionTriggerSet kAdminReadBansTriggers{"admin_read_bans", "ban_entries",
                                                           "bans"};
inline constexpr RevisionTriggerSet kAdminReadLinkedServersTriggers{
    "admin_read_linked_servers", "linked_servers", "linked_servers"};
inline constexpr RevisionTriggerSet kLinkSyncUsersTriggers{"link_sync_users", "user_link_sync",
                                                           "users"};
inline constexpr RevisionTriggerSet kLinkSyncBansTriggers{"link_sync_bans", "ban_link_sync",
                                                          "bans"};
inline constexpr RevisionTriggerSet kRegistrationPresenceTriggers{
    "registration_presence", "registration_presence", "users"};
inline constexpr RevisionTriggerSet kFriendAccountsTriggers{"friend_accounts", "friend_accounts",
                                                            "users", false};

struct RevisionTrigger {
  std::string name;
  std::string text; // the CREATE TRIGGER statement, also the text SQLite stores
};

// The set's triggers in event order: insert, update (when it has one), delete.
[[nodiscard]] std::vector<RevisionTrigger> revision_triggers(const RevisionTriggerSet& set);

} // namespace kestrum::schema_text
