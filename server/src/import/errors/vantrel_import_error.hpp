#pragma once

// VantrelImportError: the error of every step of an import from the earlier server
// (reading its folder, checking and preparing the target data root, staging the imported
// database and swapping it in).
//
// A struct holding a std::variant of one small struct per variant, in this order:
//   0 ReadFile               `file`, `io`        "cannot read Vantrel {file}"
//   1 UsersFile              `error`             the users reader's text
//   2 ResolveFolder          `which`, `io`       "cannot resolve the {which} folder"
//   3 FoldersOverlap                             "the Vantrel folder and the data root overlap"
//   4 RestorePending, 5 RestoreBlocked `paths`, 6 PendingRestoreLeftovers `paths`,
//   7 RollbackCopyPresent `paths`, 8 RestoreCheck `source`
//   9 TargetHasUsers `users`, 10 TargetHasLinkedServers `servers`, 11 TargetHasSettings,
//   12 TargetSettings, 13 TargetUserIdBlacklist, 14 PreImportBackup, 15 TargetDatabase
//   16 ConfigUnreadable `error`, 17 Config `error`, 18 ServerList `error`,
//   19 BansLine `error`, 20 MotdLine `line`, `reason`
//   21..26 TargetChannels, TargetPasswordDenyList, TargetFilenameBlockList, TargetPoints,
//   TargetLinkSettings, TargetLogOutputSettings (each `source`)
//   27 TargetChanged `part`, 28 StagedCopy `source`, 29 CleanupFailed `stopped`, `paths`,
//   30 ReplaceRolledBack, 31 ReplaceNotUndone, 32 StagedCopyMissing,
//   33 Channels `issue`, 34 ChannelRejected `channel`, `source`, 35 UnknownChannel
//   `channel`, 36 NoChannelSelected, 37 SettingNameRegistered `setting`, `key`,
//   38 SkerrowLinkUnreadable `source`, 39 SettingsNotInitialized
// The texts are in error_text. A wrapped lower-level error ("source") is kept for logs
// (error_debug) and never shown in the text; lower errors that live above this folder
// (the restore store, settings and backup errors) are carried as their debug text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_bans.hpp"
#include "import/readers/vantrel_channels.hpp"
#include "import/readers/vantrel_ini_document.hpp"
#include "import/readers/vantrel_servers.hpp"
#include "import/readers/vantrel_users.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// A lower-level error kept only for logs.
struct ImportErrorSource {
  std::string debug;
  friend bool operator==(const ImportErrorSource&, const ImportErrorSource&) = default;
};

struct VantrelImportError;

namespace vantrel_import_error {

struct ReadFile {
  std::string file; // "users", "config", "servers", "bans" or "motd"
  std::error_code io;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct UsersFile {
  UsersFileError error;
  friend bool operator==(const UsersFile&, const UsersFile&) = default;
};
struct ResolveFolder {
  std::string which; // "source" or "data-root"
  std::error_code io;
  friend bool operator==(const ResolveFolder&, const ResolveFolder&) = default;
};
struct FoldersOverlap {
  friend bool operator==(const FoldersOverlap&, const FoldersOverlap&) = default;
};
struct RestorePending {
  friend bool operator==(const RestorePending&, const RestorePending&) = default;
};
struct RestoreBlocked {
  std::vector<std::string> paths;
  friend bool operator==(const RestoreBlocked&, const RestoreBlocked&) = default;
};
struct PendingRestoreLeftovers {
  std::vector<std::string> paths;
  friend bool operator==(const PendingRestoreLeftovers&, const PendingRestoreLeftovers&) = default;
};
struct RollbackCopyPresent {
  std::vector<std::string> paths;
  friend bool operator==(const RollbackCopyPresent&, const RollbackCopyPresent&) = default;
};
// The variants that carry only a source, told apart by their tag.
template <int Tag>
struct SourceOnly {
  ImportErrorSource source;
  friend bool operator==(const SourceOnly&, const SourceOnly&) = default;
};
using RestoreCheck = SourceOnly<8>;
struct TargetHasUsers {
  std::uint64_t users = 0;
  friend bool operator==(const TargetHasUsers&, const TargetHasUsers&) = default;
};
struct TargetHasLinkedServers {
  std::uint64_t servers = 0;
  friend bool operator==(const TargetHasLinkedServers&, const TargetHasLinkedServers&) = default;
};
struct TargetHasSettings {
  friend bool operator==(const TargetHasSettings&, const TargetHasSettings&) = default;
};
using TargetSettings = SourceOnly<12>;
using TargetUserIdBlacklist = SourceOnly<13>;
using PreImportBackup = SourceOnly<14>;
struct TargetDatabase {
  AccountStoreError source;
  friend bool operator==(const TargetDatabase&, const TargetDatabase&) = default;
};
struct ConfigUnreadable {
  VantrelConfigError error;
  friend bool operator==(const ConfigUnreadable&, const ConfigUnreadable&) = default;
};
struct Config {
  ConfigKeyError error;
  friend bool operator==(const Config&, const Config&) = default;
};
struct ServerList {
  VantrelServersError error;
  friend bool operator==(const ServerList&, const ServerList&) = default;
};
struct BansLine {
  VantrelBanError error;
  friend bool operator==(const BansLine&, const BansLine&) = default;
};
struct MotdLine {
  std::uint64_t line = 0;
  std::string reason;
  // A line too long to send: its sent length and the client limit (0 for other faults).
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const MotdLine&, const MotdLine&) = default;
};
using TargetChannels = SourceOnly<21>;
using TargetPasswordDenyList = SourceOnly<22>;
using TargetFilenameBlockList = SourceOnly<23>;
using TargetPoints = SourceOnly<24>;
using TargetLinkSettings = SourceOnly<25>;
using TargetLogOutputSettings = SourceOnly<26>;
struct TargetChanged {
  std::string part;
  friend bool operator==(const TargetChanged&, const TargetChanged&) = default;
};
using StagedCopy = SourceOnly<28>;
struct CleanupFailed {
  std::shared_ptr<const VantrelImportError> stopped; // never null
  std::vector<std::string> paths;
  friend bool operator==(const CleanupFailed& a, const CleanupFailed& b);
};
struct ReplaceRolledBack {
  std::string failure;
  std::string backup_file;
  friend bool operator==(const ReplaceRolledBack&, const ReplaceRolledBack&) = default;
};
struct ReplaceNotUndone {
  std::string failure;
  std::string backup_file;
  std::optional<std::string> rollback_copy;
  std::optional<std::string> import_copy;
  friend bool operator==(const ReplaceNotUndone&, const ReplaceNotUndone&) = default;
};
struct StagedCopyMissing {
  friend bool operator==(const StagedCopyMissing&, const StagedCopyMissing&) = default;
};
// The channels file or one of its message files cannot be read.
struct Channels {
  ChannelIssue issue;
  friend bool operator==(const Channels&, const Channels&) = default;
};
// An imported channel that this server cannot register as it is.
struct ChannelRejected {
  std::string channel;
  ImportErrorSource source;
  friend bool operator==(const ChannelRejected&, const ChannelRejected&) = default;
};
// A chosen channel name that no imported channel bears (or that no channel can bear).
struct UnknownChannel {
  std::string channel; // as the administrator gave it
  friend bool operator==(const UnknownChannel&, const UnknownChannel&) = default;
};
struct NoChannelSelected {
  friend bool operator==(const NoChannelSelected&, const NoChannelSelected&) = default;
};
// A name the imported settings reserve (the console user, a level name) is the name key of
// an account the target already has.
struct SettingNameRegistered {
  std::string setting; // "console-username" or "level-names"
  std::string key;     // the name key both share
  friend bool operator==(const SettingNameRegistered&, const SettingNameRegistered&) = default;
};
// The dynamic DNS link document, whose primary host names the imported server, does not
// read.
struct SkerrowLinkUnreadable {
  ImportErrorSource source;
  friend bool operator==(const SkerrowLinkUnreadable&, const SkerrowLinkUnreadable&) = default;
};
// An import without the settings into a target that has no OpenNap settings: there is
// nothing to plan the rest of the import on.
struct SettingsNotInitialized {
  friend bool operator==(const SettingsNotInitialized&, const SettingsNotInitialized&) = default;
};

} // namespace vantrel_import_error

struct VantrelImportError {
  using ReadFile = vantrel_import_error::ReadFile;
  using UsersFile = vantrel_import_error::UsersFile;
  using ResolveFolder = vantrel_import_error::ResolveFolder;
  using FoldersOverlap = vantrel_import_error::FoldersOverlap;
  using RestorePending = vantrel_import_error::RestorePending;
  using RestoreBlocked = vantrel_import_error::RestoreBlocked;
  using PendingRestoreLeftovers = vantrel_import_error::PendingRestoreLeftovers;
  using RollbackCopyPresent = vantrel_import_error::RollbackCopyPresent;
  using RestoreCheck = vantrel_import_error::RestoreCheck;
  using TargetHasUsers = vantrel_import_error::TargetHasUsers;
  using TargetHasLinkedServers = vantrel_import_error::TargetHasLinkedServers;
  using TargetHasSettings = vantrel_import_error::TargetHasSettings;
  using TargetSettings = vantrel_import_error::TargetSettings;
  using TargetUserIdBlacklist = vantrel_import_error::TargetUserIdBlacklist;
  using PreImportBackup = vantrel_import_error::PreImportBackup;
  using TargetDatabase = vantrel_import_error::TargetDatabase;
  using ConfigUnreadable = vantrel_import_error::ConfigUnreadable;
  using Config = vantrel_import_error::Config;
  using ServerList = vantrel_import_error::ServerList;
  using BansLine = vantrel_import_error::BansLine;
  using MotdLine = vantrel_import_error::MotdLine;
  using TargetChannels = vantrel_import_error::TargetChannels;
  using TargetPasswordDenyList = vantrel_import_error::TargetPasswordDenyList;
  using TargetFilenameBlockList = vantrel_import_error::TargetFilenameBlockList;
  using TargetPoints = vantrel_import_error::TargetPoints;
  using TargetLinkSettings = vantrel_import_error::TargetLinkSettings;
  using TargetLogOutputSettings = vantrel_import_error::TargetLogOutputSettings;
  using TargetChanged = vantrel_import_error::TargetChanged;
  using StagedCopy = vantrel_import_error::StagedCopy;
  using CleanupFailed = vantrel_import_error::CleanupFailed;
  using ReplaceRolledBack = vantrel_import_error::ReplaceRolledBack;
  using ReplaceNotUndone = vantrel_import_error::ReplaceNotUndone;
  using StagedCopyMissing = vantrel_import_error::StagedCopyMissing;
  using Channels = vantrel_import_error::Channels;
  using ChannelRejected = vantrel_import_error::ChannelRejected;
  using UnknownChannel = vantrel_import_error::UnknownChannel;
  using NoChannelSelected = vantrel_import_error::NoChannelSelected;
  using SettingNameRegistered = vantrel_import_error::SettingNameRegistered;
  using SkerrowLinkUnreadable = vantrel_import_error::SkerrowLinkUnreadable;
  using SettingsNotInitialized = vantrel_import_error::SettingsNotInitialized;

  std::variant<ReadFile, UsersFile, ResolveFolder, FoldersOverlap, RestorePending, RestoreBlocked,
               PendingRestoreLeftovers, RollbackCopyPresent, RestoreCheck, TargetHasUsers,
               TargetHasLinkedServers, TargetHasSettings, TargetSettings, TargetUserIdBlacklist,
               PreImportBackup, TargetDatabase, ConfigUnreadable, Config, ServerList, BansLine,
               MotdLine, TargetChannels, TargetPasswordDenyList, TargetFilenameBlockList,
               TargetPoints, TargetLinkSettings, TargetLogOutputSettings, TargetChanged,
               StagedCopy, CleanupFailed, ReplaceRolledBack, ReplaceNotUndone, StagedCopyMissing,
               Channels, ChannelRejected, UnknownChannel, NoChannelSelected,
               SettingNameRegistered, SkerrowLinkUnreadable, SettingsNotInitialized>
      detail;

  friend bool operator==(const VantrelImportError&, const VantrelImportError&) = default;
};

[[nodiscard]] std::string error_text(const VantrelImportError& error);
// The variant name with its fields, sources included: "TargetHasUsers { users: 3 }".
[[nodiscard]] std::string error_debug(const VantrelImportError& error);

// A main-store error met while opening or writing the import target: the store's
// import-target-not-empty error becomes TargetHasUsers with its count; every other one
// becomes TargetDatabase carrying it.
[[nodiscard]] VantrelImportError import_error_from_store(AccountStoreError error);

} // namespace kestrum
