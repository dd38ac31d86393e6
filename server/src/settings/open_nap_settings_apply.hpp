#pragma once

// Changing the OpenNap settings under a revision check.
//
// A change is a complete new OpenNapSettings record, built by the caller from the
// current one with the validated setters, handed in with the OpenNap settings revision
// it was based on (the expected revision) and the actor's name. The operations check
// the actor and the revision, validate what the record alone cannot (against registered
// users and channels), save the side sections and both revisioned sections in one
// BEGIN IMMEDIATE transaction, clear the announcement deliveries when the announcement
// body changed, commit, and (all but save_open_nap_settings) push the new values into
// the live cells. The answer is the saved record with revision expected + 1, the stored
// server id and the announcement revision worked out here; the revision, server id and
// announcement revision of the given record are ignored.
//
// Errors (OpenNapSettingsError); every one leaves the database and the cells unchanged:
//   RevisionOverflow        the expected revision is 2^64 - 1, or the announcement
//                           revision cannot be raised
//   InvalidSettings         a server name that is empty or holds a control character;
//                           a console user name or role label held by a present
//                           registered user; a force-enter channel that is not
//                           registered (channel-settings apply only); a channel policy
//                           value out of range; a record derive_runtime_limits refuses;
//                           a record that cannot be encoded
//   InvalidUpdater          an actor text that is empty or holds a control character
//   SettingsNotInitialized  a section is missing
//   InvalidStoredSettings   the stored state cannot be trusted, or the operator-notice
//                           save failed
//   RevisionConflict        the expected revision (or policy revision) is not the stored
//                           one: the change was prepared against an older state
//   Persistence             a connection, BEGIN, statement or COMMIT failed
//
// Ordering: the operations that push hold the control's apply lock from their first
// statement to the end of their push, so applies run one at a time and their pushes
// follow the order of their commits; the control also skips any push older than one
// already made. save_open_nap_settings takes no lock of the control (it has none); two
// writers still serialise on SQLite's write lock and the second fails with
// RevisionConflict.
//
// Every operation blocks (SQLite, and the pushes): asynchronous callers run them on the
// blocking-work pool, like the Argon2 hashing of the setters that build the record.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

// Rows of the caller's own written inside the apply's transaction, after the revision
// check and the sections: its failure is the apply's answer and rolls everything back,
// so a page that stores a list beside its settings stores both or neither.
using SettingsTransactionStep = std::function<std::expected<void, OpenNapSettingsError>(Connection&)>;

// The administration API's apply. With `wallop_server_bans` the operator-notice setting
// is saved with the actor inside the same transaction (after the runtime sections);
// without it that setting is left alone. `step`, when set, runs last in the transaction.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
apply_open_nap_settings(OpenNapSettingsControl& control, std::uint64_t expected_revision,
                        OpenNapSettings settings, std::string_view actor,
                        std::optional<bool> wallop_server_bans = std::nullopt,
                        const SettingsTransactionStep& step = {});

// The configuration variables' save: the same checks and writes, no push and no
// derived login policy; the caller makes the change visible itself (for instance with
// OpenNapSettingsControl::push of the answer).
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
save_open_nap_settings(const Database& database, std::uint64_t expected_revision,
                       OpenNapSettings settings, std::string_view actor);

// What the channel-settings apply answers.
struct OpenNapSettingsWithChannelPolicy {
  OpenNapSettings settings;
  ChannelRuntimePolicy policy; // with its new revision

  friend bool operator==(const OpenNapSettingsWithChannelPolicy&,
                         const OpenNapSettingsWithChannelPolicy&) = default;
};

// The administration API's channel-settings apply: the plain apply (without the
// operator-notice step) plus the channel runtime policy row, saved under its own
// revision check in the same transaction (`policy.revision` is the expected policy
// revision; the saved row gets expected + 1), with every force-enter rule's channel
// required to be registered. Policy values: within the row's ranges
// (channel_policy_in_range). After the push the new policy is handed to
// `policy_control`, then the revision mark is raised.
[[nodiscard]] std::expected<OpenNapSettingsWithChannelPolicy, OpenNapSettingsError>
apply_open_nap_settings_with_channel_policy(OpenNapSettingsControl& control,
                                            std::uint64_t expected_revision,
                                            OpenNapSettings settings, std::string_view actor,
                                            ChannelRuntimePolicy policy,
                                            ChannelRuntimePolicyControl& policy_control);

} // namespace kestrum
