#include "import/plan/vantrel_prepare.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "accounts/vantrel_compat_settings.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "channels/registered_channel_store.hpp"
#include "core/user_level.hpp"
#include "documents/admin_api/admin_api_words.hpp"
#include "encoding/unicode_case.hpp"
#include "links/store/link_settings_store.hpp"
#include "persistence/points/point_store.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

template <class Variant>
std::unexpected<VantrelImportError> snapshot_failure(std::string debug) {
  return std::unexpected(VantrelImportError{Variant{ImportErrorSource{std::move(debug)}}});
}

ChannelLevelWord level_word(UserLevel level) noexcept {
  // Channel minimum levels stop at Elite; a stored Console minimum reads as Elite.
  const auto number = std::min<std::uint8_t>(static_cast<std::uint8_t>(level), 4);
  return static_cast<ChannelLevelWord>(number);
}

} // namespace

admin_api::RegisteredChannelDocument registered_channel_document(const ChannelDefinition& definition) {
  admin_api::RegisteredChannelDocument document;
  document.name = definition.name();
  document.topic = definition.topic;
  document.is_private = definition.is_private;
  document.min_level = level_word(definition.min_level);
  document.member_limit = definition.member_limit();
  document.anonymous = definition.is_anonymous;
  document.moderated = definition.is_moderated;
  document.topic_changeable = definition.is_topic_changeable;
  return document;
}

namespace {

// The planned fragments as a block list: an empty fragment is refused, repeats dropped.
std::expected<std::vector<std::string>, VantrelImportError>
build_user_id_blacklist(std::vector<std::string> fragments) {
  for (const auto& fragment : fragments) {
    if (fragment.empty()) {
      return snapshot_failure<VantrelImportError::TargetUserIdBlacklist>("empty user-id fragment");
    }
  }
  return dedupe_text_entries(std::move(fragments));
}

} // namespace

std::expected<ServerStateSnapshot, VantrelImportError>
collect_server_state_fingerprint(const Database& database) {
  ServerStateSnapshot snapshot;
  auto log_output = load_log_output_settings(database);
  if (!log_output) {
    return snapshot_failure<VantrelImportError::TargetLogOutputSettings>(
        error_debug(log_output.error()));
  }
  snapshot.log_output = std::move(*log_output);
  auto settings = load_open_nap_settings_if_initialized(database);
  if (!settings) {
    return snapshot_failure<VantrelImportError::TargetSettings>(error_debug(settings.error()));
  }
  snapshot.settings = std::move(*settings);
  auto user_ids = UserIdBlacklist::load(database);
  if (!user_ids) {
    return snapshot_failure<VantrelImportError::TargetUserIdBlacklist>(
        error_text(user_ids.error()));
  }
  snapshot.user_id_blacklist = user_ids->entries_snapshot();
  auto passwords = PasswordDenyList::load(database);
  if (!passwords) {
    return snapshot_failure<VantrelImportError::TargetPasswordDenyList>(
        error_text(passwords.error()));
  }
  snapshot.password_deny_list = passwords->entries_snapshot();
  auto filenames = FilenameBlockList::load(database);
  if (!filenames) {
    return snapshot_failure<VantrelImportError::TargetFilenameBlockList>(
        error_debug(filenames.error()));
  }
  auto rules = filenames->snapshot();
  if (!rules) {
    return snapshot_failure<VantrelImportError::TargetFilenameBlockList>(
        error_debug(rules.error()));
  }
  snapshot.filename_block_rules = std::move(rules->rules);
  // The target's own user-name mode, not this process's: the operator and voice names
  // are read as the target's server would read them.
  auto channels = load_registered_channels(
      database, snapshot.settings ? snapshot.settings->runtime.allow_two_byte_username : false);
  if (!channels) {
    return snapshot_failure<VantrelImportError::TargetChannels>(error_debug(channels.error()));
  }
  for (const auto& definition : channels->definitions) {
    snapshot.registered_channels.push_back(registered_channel_document(definition));
  }
  snapshot.channel_definitions = std::move(channels->definitions);
  auto policy = load_channel_runtime_policy(database);
  if (!policy) {
    return snapshot_failure<VantrelImportError::TargetChannels>(error_debug(policy.error()));
  }
  snapshot.channel_policy = *policy;
  auto connection = database.open_connection();
  if (!connection) {
    return snapshot_failure<VantrelImportError::TargetPoints>(error_debug(connection.error()));
  }
  auto points = load_point_settings(*connection);
  if (!points) {
    return snapshot_failure<VantrelImportError::TargetPoints>("point settings unreadable");
  }
  snapshot.points = points->has_value() ? (*points)->settings : default_point_settings();
  auto links = load_link_runtime_settings(database);
  if (!links) {
    return snapshot_failure<VantrelImportError::TargetLinkSettings>(error_debug(links.error()));
  }
  snapshot.link_settings = std::move(*links);
  auto compat = load_vantrel_compat_settings(database);
  if (!compat) {
    return snapshot_failure<VantrelImportError::TargetSettings>(error_debug(compat.error()));
  }
  snapshot.compat = *compat;
  return snapshot;
}

std::expected<SelectedVantrelUsers, VantrelImportError>
select_vantrel_users(const std::vector<VantrelUserRecord>& users,
                     const OpenNapRuntimeSettings& planned, const ReservedNameCheck& reserved) {
  const auto console = encoding::unicode_lowercase(planned.console_username);
  SelectedVantrelUsers selected;
  for (const auto& user : users) {
    if (is_reserved_name(reserved, user.name) ||
        encoding::unicode_lowercase(user.name) == console) {
      selected.reserved_name_lines.push_back(user.line);
      continue;
    }
    if (!user_level_from_number(user.level)) {
      // The users reader only gives levels 0..4; anything above Console is not a level.
      return std::unexpected(VantrelImportError{VantrelImportError::TargetDatabase{
          store_failure(AccountStoreError::Kind::InvalidAccountInput).error()}});
    }
    if (is_level_number(user.level, UserLevel::Leech) && !planned.leech_history_persistence) {
      selected.cleared_leech_lines.push_back(user.line);
    }
  }
  return selected;
}

std::expected<PreparedImport, VantrelImportError>
prepare_vantrel_import(const VantrelSource& source, const Database& database,
                       const std::optional<ChannelImport>& channels) {
  auto snapshot = collect_server_state_fingerprint(database);
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  std::optional<ImportChannelPlan> channel_plan;
  if (channels) {
    ImportChannelPlan part{channels->layout, {}, {}, channels->unused_motd_files};
    for (const auto& channel : channels->channels) {
      auto converted = convert_imported_channel(channel, source.settings.settings);
      if (!converted) {
        return std::unexpected(std::move(converted.error()));
      }
      part.planned.push_back(std::move(*converted));
    }
    part.merge =
        merge_import_channels(snapshot->channel_definitions, planned_definitions(part.planned));
    std::vector<admin_api::RegisteredChannelDocument> documents;
    documents.reserve(part.merge.channels.size());
    for (const auto& definition : part.merge.channels) {
      documents.push_back(registered_channel_document(definition));
    }
    snapshot = replace_snapshot_channels(std::move(*snapshot), std::move(documents));
    snapshot->channel_definitions = part.merge.channels;
    channel_plan = std::move(part);
  }
  auto plan = plan_vantrel_settings_import(source.settings, std::move(*snapshot));
  if (!plan) {
    return std::unexpected(VantrelImportError{VantrelImportError::Config{plan.error()}});
  }
  auto fragments = build_user_id_blacklist(plan->config.blocks.user_id_fragments);
  if (!fragments) {
    return std::unexpected(fragments.error());
  }
  const auto& runtime = plan->settings.runtime;
  auto block_list = UserIdBlacklist::with_store(database);
  block_list.install_entries(*fragments);
  auto check = ReservedNameCheck::with_block_list(
      ReservedNameCheck{std::nullopt,
                        UserLevelNames::from_names(
                            std::span<const std::string>(runtime.role_display_names.labels)),
                        std::make_shared<SharedText>(runtime.login_message_sender)},
      std::move(block_list),
      std::make_shared<const std::atomic<bool>>(runtime.user_id_blacklist_enabled));
  auto users = select_vantrel_users(source.users, runtime, check);
  if (!users) {
    return std::unexpected(users.error());
  }
  return PreparedImport{std::move(*plan), std::move(*fragments), std::move(*users),
                        std::move(channel_plan)};
}

} // namespace kestrum
