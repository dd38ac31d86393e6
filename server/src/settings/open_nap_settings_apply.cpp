/*
 * Carries a settings change through one database transaction and, for the two apply functions, on
 * into the live cells. Each entry point first makes the checks that need no database, then
 * describes its variant in a SaveRequest for save_in_transaction, which compares revisions, fills
 * in the fields the caller does not control, writes and commits. What is pushed is the record the
 * save returned, not the one passed in, because its revision, server id and announcement revision
 * are settled only inside the transaction.
 */
#include "settings/open_nap_settings_apply.hpp"

#include <limits>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "persistence/sqlite/stored_integer.hpp"
#include "settings/open_nap_settings_encoding.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/operator_notice.hpp"
#include "settings/role_label_store.hpp"
#include "settings/role_labels.hpp"
#include "settings/side_settings.hpp"

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;
using SaveResult = std::expected<OpenNapSettings, OpenNapSettingsError>;

// The one revision that cannot be raised: adding 1 to this unsigned value would wrap to 0, which
// would look older than any stored revision.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kRegisteredChannel =
    "SELECT EXISTS(SELECT 1 FROM registered_channels WHERE name = ?1)";
constexpr std::string_view kChannelPolicyRevision =
    "SELECT revision FROM channel_runtime_policy WHERE singleton = 1";
// The revision in the WHERE clause makes the update its own conflict check: a row at another
// revision is left alone and the count of changed rows is 0.
constexpr std::string_view kUpdateChannelPolicy =
    "UPDATE channel_runtime_policy SET revision = ?1, allow_dynamic_create = ?2, "
    "max_channels_per_user = ?3, max_channels_total = ?4, max_channel_public_bytes = ?5, "
    "anonymous_leech_identity = ?6, anonymous_user_cap = ?7 WHERE singleton = 1 AND revision = ?8";
constexpr std::string_view kClearAnnouncementDeliveries = "DELETE FROM announcement_delivery";

[[nodiscard]] bool valid_actor(std::string_view actor) noexcept {
  return !actor.empty() && encoding::is_printable_utf8(actor);
}

// Looks the name up in its lowercase form, so "Console" is searched for as "console". A failed
// lookup is passed on as its own error and not treated as a free name.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
check_console_username_unregistered(Connection& connection, std::string_view console_username) {
  auto held = name_key_held(connection, encoding::unicode_lowercase(console_username));
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  if (*held) {
    return settings_failure(Kind::InvalidSettings);
  }
  return {};
}

// Runs one query per rule and stops at the first channel without a row. An empty rule list passes
// without a query.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
check_force_enter_channels_registered(Connection& connection, const ForceEnterSettings& settings) {
  for (const ForceEnterRule& rule : settings.rules) {
    auto registered = query_int64(connection, kRegisteredChannel, rule.channel_name);
    if (!registered) {
      return std::unexpected(std::move(registered.error()));
    }
    if (*registered == 0) {
      return settings_failure(Kind::InvalidSettings);
    }
  }
  return {};
}

// What distinguishes the three save paths.
struct SaveRequest {
  // The view and the pointers in this struct are borrowed, so what they refer to must outlive the
  // save_in_transaction call.
  std::uint64_t expected_revision = 0;
  std::string_view actor;
  // Three states: nullopt leaves the operator-notice setting untouched, while true and false are
  // both values to be saved.
  std::optional<bool> wallop_server_bans;
  const SettingsTransactionStep* step = nullptr;
  // The channel-settings apply: the policy to store, its revision the expected one.
  const ChannelRuntimePolicy* policy = nullptr;
};

// Here policy.revision is the expected revision, not the new one: with 4, the statement binds 5 as
// ?1 and 4 as ?8. The arguments must stay in the order of the placeholders. The caller has to
// bound the revision first, since the raised value is cast to a signed integer.
[[nodiscard]] std::expected<std::int64_t, OpenNapSettingsError>
update_channel_policy(Connection& connection, const ChannelRuntimePolicy& policy) {
  return execute_counted(
      connection, kUpdateChannelPolicy, static_cast<std::int64_t>(policy.revision + 1),
      std::int64_t{policy.allow_dynamic_create}, std::int64_t{policy.max_channels_per_user},
      std::int64_t{policy.max_channels_total}, std::int64_t{policy.max_channel_public_bytes},
      std::int64_t{policy.anonymous_leech_identity}, std::int64_t{policy.anonymous_user_cap},
      static_cast<std::int64_t>(policy.revision));
}

// The stored part of every operation: one BEGIN IMMEDIATE transaction from the read of
// the current settings to the COMMIT. Answers the saved record.
[[nodiscard]] SaveResult save_in_transaction(const Database& database, OpenNapSettings settings,
                                             const SaveRequest& request) {
  // BEGIN IMMEDIATE takes SQLite's write lock before the first read, so no other writer can change
  // the rows between the revision check and the updates. Every early return below leaves before
  // the commit.
  auto write = begin_immediate_write(database);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  Connection& connection = *write->connection;
  auto current = read_open_nap_settings(connection);
  if (!current) {
    return current;
  }
  if (request.policy != nullptr) {
    auto stored_policy_revision = query_int64(connection, kChannelPolicyRevision);
    if (!stored_policy_revision) {
      return std::unexpected(std::move(stored_policy_revision.error()));
    }
    // The sign is tested before the cast, because a stored -1 would turn into 2^64 - 1 and be
    // compared as a very large revision. Both revisions must match, or neither the settings nor
    // the policy is saved.
    if (current->revision != request.expected_revision || *stored_policy_revision < 0 ||
        static_cast<std::uint64_t>(*stored_policy_revision) != request.policy->revision) {
      return settings_failure(Kind::RevisionConflict);
    }
  } else if (current->revision != request.expected_revision) {
    return settings_failure(Kind::RevisionConflict);
  }
  OpenNapRuntimeSettings& next = settings.runtime;
  // These rows are written before the remaining checks have run; a later refusal discards them
  // with the uncommitted transaction.
  if (auto saved = write_ipv6_multilogin_backup_settings(connection, current->runtime.side,
                                                         next.side, request.actor);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Compared with the body read in this transaction. The result decides two things below: whether
  // the announcement revision goes up and whether the delivery rows are deleted.
  const bool announcement_changed = next.announcement_body != current->runtime.announcement_body;
  if (auto checked = check_console_username_unregistered(connection, next.console_username);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = verify_reserved_names(connection, next.role_display_names); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (request.policy != nullptr) {
    if (auto checked = check_force_enter_channels_registered(connection, next.force_enter);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // Replaces whatever the caller put in this field. With 7 stored, a changed body gives 8 and an
  // unchanged one keeps 7.
  next.announcement_revision = current->runtime.announcement_revision;
  if (announcement_changed) {
    if (next.announcement_revision == kMaxRevision) {
      return settings_failure(Kind::RevisionOverflow);
    }
    ++next.announcement_revision;
  }
  // Cannot wrap, because each entry point refuses kMaxRevision before calling this function.
  settings.revision = request.expected_revision + 1;
  settings.server_id = current->server_id;
  // Encoding has to follow the assignments above, so that the texts are made from the finished
  // record.
  auto texts = encode_open_nap_settings(settings);
  if (!texts) {
    return std::unexpected(std::move(texts.error()));
  }
  // One slot per section and a last one for the policy row. They start at 1 so that a save without
  // a policy passes the row check below.
  std::int64_t changed_rows[3] = {1, 1, 1};
  const std::pair<std::string_view, const std::string*> sections[] = {
      {kListenersSection, &texts->listeners},
      {kRuntimeSection, &texts->runtime},
  };
  // Both sections are checked against the same expected revision and given the same new one, which
  // keeps them in step.
  for (std::size_t i = 0; i < 2; ++i) {
    auto updated =
        update_app_settings_section(connection, sections[i].first, request.expected_revision,
                                    settings.revision, *sections[i].second, request.actor);
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    changed_rows[i] = *updated;
  }
  if (request.policy != nullptr) {
    // Refused before update_channel_policy computes revision + 1, which has to fit the signed
    // integer column.
    if (request.policy->revision >= kLargestStoredInteger) {
      return settings_failure(Kind::RevisionOverflow);
    }
    auto updated = update_channel_policy(connection, *request.policy);
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    changed_rows[2] = *updated;
  }
  // A count of 0 for the policy row means that no row had the expected revision. Anything but
  // exactly one row per update is answered as a conflict, and nothing is committed.
  for (const std::int64_t rows : changed_rows) {
    if (rows != 1) {
      return settings_failure(Kind::RevisionConflict);
    }
  }
  // Empties the whole table in the same commit that raises the announcement revision, so no
  // delivery recorded for the old body remains beside the new one.
  if (announcement_changed) {
    if (auto cleared = execute(connection, kClearAnnouncementDeliveries); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  if (request.wallop_server_bans) {
    if (auto saved =
            apply_operator_notice_settings(connection, *request.wallop_server_bans, request.actor);
        !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  // Both tests are needed: the default argument of apply_open_nap_settings gives a non-null
  // pointer to an empty std::function, and calling that would throw.
  if (request.step != nullptr && *request.step) {
    if (auto stepped = (*request.step)(connection); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
  }
  // The record is returned only after the commit succeeds, so the callers never push values that
  // were not stored.
  if (auto committed = write->transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return settings;
}

// The checks every pushing apply makes before touching the database.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
check_before_save(std::uint64_t expected_revision, const OpenNapSettings& settings,
                  std::string_view actor) {
  // Must come first, since the next check computes expected_revision + 1.
  if (expected_revision == kMaxRevision) {
    return settings_failure(Kind::RevisionOverflow);
  }
  // The derived policy is dropped; only the refusal matters here. push repeats this check and the
  // server name check after the commit, with the same revision, so running them now turns a bad
  // record away before it is stored.
  if (auto policy = derive_runtime_limits(settings.runtime, expected_revision + 1); !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  if (!check_live_server_fqdn(settings.runtime.server_fqdn)) {
    return settings_failure(Kind::InvalidSettings);
  }
  if (!valid_actor(actor)) {
    return settings_failure(Kind::InvalidUpdater);
  }
  return {};
}

} // namespace

std::expected<OpenNapSettings, OpenNapSettingsError>
apply_open_nap_settings(OpenNapSettingsControl& control, std::uint64_t expected_revision,
                        OpenNapSettings settings, std::string_view actor,
                        std::optional<bool> wallop_server_bans,
                        const SettingsTransactionStep& step) {
  if (auto checked = check_before_save(expected_revision, settings, actor); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Has to stay a named local: it lives until the function returns and so covers both the save and
  // the push.
  const auto serialised = control.apply_lock();
  auto saved = save_in_transaction(control.database(), std::move(settings),
                                   SaveRequest{expected_revision, actor, wallop_server_bans, &step});
  if (!saved) {
    return saved;
  }
  if (auto pushed = control.push(*saved, saved->revision); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return saved;
}

std::expected<OpenNapSettings, OpenNapSettingsError>
save_open_nap_settings(const Database& database, std::uint64_t expected_revision,
                       OpenNapSettings settings, std::string_view actor) {
  // The actor is checked before the revision here, the reverse of check_before_save. With both
  // wrong, this function answers InvalidUpdater and the apply functions answer RevisionOverflow.
  if (!valid_actor(actor)) {
    return settings_failure(Kind::InvalidUpdater);
  }
  if (expected_revision == kMaxRevision) {
    return settings_failure(Kind::RevisionOverflow);
  }
  return save_in_transaction(database, std::move(settings),
                             SaveRequest{expected_revision, actor, std::nullopt});
}

std::expected<OpenNapSettingsWithChannelPolicy, OpenNapSettingsError>
apply_open_nap_settings_with_channel_policy(OpenNapSettingsControl& control,
                                            std::uint64_t expected_revision,
                                            OpenNapSettings settings, std::string_view actor,
                                            ChannelRuntimePolicy policy,
                                            ChannelRuntimePolicyControl& policy_control) {
  if (auto checked = check_before_save(expected_revision, settings, actor); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // policy.revision is a counter separate from expected_revision, so it needs its own guard before
  // it is raised below.
  if (policy.revision == kMaxRevision) {
    return settings_failure(Kind::RevisionOverflow);
  }
  if (!channel_policy_in_range(policy)) {
    return settings_failure(Kind::InvalidSettings);
  }
  const auto serialised = control.apply_lock();
  auto saved = save_in_transaction(control.database(), std::move(settings),
                                   SaveRequest{expected_revision, actor, std::nullopt, nullptr, &policy});
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The mark is held back because the channel policy is not live yet; it is raised below, once
  // both halves of the change have been applied.
  if (auto pushed = control.push(*saved, saved->revision, /*raise_mark=*/false); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  // The local copy still holds the expected revision, as the save does not modify it. Raising it,
  // say from 4 to 5, gives the value the transaction stored.
  ++policy.revision;
  policy_control.apply_policy(policy);
  control.raise_revision_mark(saved->revision);
  return OpenNapSettingsWithChannelPolicy{std::move(*saved), policy};
}

} // namespace kestrum
