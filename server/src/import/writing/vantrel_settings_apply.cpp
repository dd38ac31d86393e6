#include "import/writing/vantrel_settings_apply.hpp"

#include <algorithm>
#include <optional>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "accounts/vantrel_compat_settings.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "channels/registered_channel_store.hpp"
#include "encoding/ascii_case.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/links/linked_server_rows.hpp"
#include "persistence/points/point_store.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

std::string dotted_ipv4(const std::array<std::uint8_t, 4>& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}


template <class Variant>
std::unexpected<VantrelImportError> settings_apply_failure(std::string debug) {
  return std::unexpected(VantrelImportError{Variant{ImportErrorSource{std::move(debug)}}});
}

std::unexpected<VantrelImportError> changed_after_review(std::string_view store) {
  return std::unexpected(
      VantrelImportError{VantrelImportError::TargetChanged{std::string(store)}});
}

using E = VantrelImportError;

ChannelLevelWord stored_level_word(UserLevel level) noexcept {
  const auto number = std::min<std::uint8_t>(static_cast<std::uint8_t>(level), 4);
  return static_cast<ChannelLevelWord>(number);
}

// The fields the snapshot records of a stored channel.
bool same_as_reviewed(const ChannelDefinition& stored,
                      const admin_api::RegisteredChannelDocument& reviewed) {
  return stored.name() == reviewed.name && stored.topic == reviewed.topic &&
         stored.is_private == reviewed.is_private &&
         stored_level_word(stored.min_level) == reviewed.min_level &&
         stored.member_limit() == reviewed.member_limit &&
         stored.is_anonymous == reviewed.anonymous && stored.is_moderated == reviewed.moderated &&
         stored.is_topic_changeable == reviewed.topic_changeable;
}

std::expected<void, VantrelImportError> apply_open_nap_step(const VantrelImportPlan& plan,
                                                            const Database& target) {
  auto stored = load_open_nap_settings_if_initialized(target);
  if (!stored) {
    return settings_apply_failure<E::TargetSettings>(error_debug(stored.error()));
  }
  const auto& reviewed = plan.current.settings;
  if (!stored->has_value()) {
    if (reviewed) {
      return changed_after_review("open-nap-settings");
    }
    auto initialised =
        load_or_initialize_open_nap_settings(target, plan.settings.runtime.server_fqdn);
    if (!initialised) {
      return settings_apply_failure<E::TargetSettings>(error_debug(initialised.error()));
    }
    return {};
  }
  if (!reviewed || **stored != *reviewed) {
    return changed_after_review("open-nap-settings");
  }
  return {};
}

std::expected<void, VantrelImportError> apply_channels_step(const VantrelImportPlan& plan,
                                                            const Database& target) {
  auto stored = load_registered_channels(target, plan.settings.runtime.allow_two_byte_username);
  if (!stored) {
    return settings_apply_failure<E::TargetChannels>(error_debug(stored.error()));
  }
  const auto& reviewed = plan.current.registered_channels;
  if (stored->definitions.size() != reviewed.size() ||
      !std::equal(stored->definitions.begin(), stored->definitions.end(), reviewed.begin(),
                  same_as_reviewed)) {
    return changed_after_review("registered-channels");
  }
  std::uint64_t revision = stored->revision;
  for (const auto& channel : plan.channels_to_create) {
    auto written = store_registered_channel(target, revision, channel, {},
                                            RegisteredChannelChange::Upsert);
    if (!written) {
      return settings_apply_failure<E::TargetChannels>(error_debug(written.error()));
    }
    revision = written->revision;
  }
  return {};
}

std::expected<void, VantrelImportError> apply_policy_step(const VantrelImportPlan& plan,
                                                          const Database& target) {
  auto policy = load_channel_runtime_policy(target);
  if (!policy) {
    return settings_apply_failure<E::TargetChannels>(error_debug(policy.error()));
  }
  if (*policy != plan.current.channel_policy) {
    return changed_after_review("channel-policy");
  }
  // The settings and the policy are two writes here; the staged copy they go to is
  // discarded whole when the second fails.
  auto current = load_open_nap_settings(target);
  if (!current) {
    return settings_apply_failure<E::TargetSettings>(error_debug(current.error()));
  }
  auto saved =
      save_open_nap_settings(target, current->revision, plan.settings, kVantrelImportUpdater);
  if (!saved) {
    return settings_apply_failure<E::TargetSettings>(error_debug(saved.error()));
  }
  const auto& planned = plan.channel_policy;
  auto stored_policy = save_channel_runtime_policy(
      target, policy->revision, planned.allow_dynamic_create, planned.max_channels_per_user,
      planned.max_channels_total, planned.max_channel_public_bytes);
  if (!stored_policy) {
    return settings_apply_failure<E::TargetSettings>(error_debug(stored_policy.error()));
  }
  return {};
}

std::expected<void, VantrelImportError>
apply_lists_step(const VantrelImportPlan& plan, const std::vector<std::string>& user_id_blacklist,
                 const Database& target) {
  if (auto replaced = UserIdBlacklist::with_store(target).replace_all(user_id_blacklist);
      !replaced) {
    return settings_apply_failure<E::TargetUserIdBlacklist>(error_text(replaced.error()));
  }
  if (auto replaced =
          PasswordDenyList::with_store(target).replace_all(plan.config.blocks.password_entries);
      !replaced) {
    return settings_apply_failure<E::TargetPasswordDenyList>(error_text(replaced.error()));
  }
  auto filenames = FilenameBlockList::load(target);
  if (!filenames) {
    return settings_apply_failure<E::TargetFilenameBlockList>(error_debug(filenames.error()));
  }
  auto rules = filenames->snapshot();
  if (!rules) {
    return settings_apply_failure<E::TargetFilenameBlockList>(error_debug(rules.error()));
  }
  auto replaced = filenames->replace_rules(rules->revision, plan.config.share.filename_rules);
  if (!replaced) {
    return settings_apply_failure<E::TargetFilenameBlockList>(error_debug(replaced.error()));
  }
  return {};
}

std::expected<void, VantrelImportError> apply_points_step(const VantrelImportPlan& plan,
                                                          const Database& target) {
  auto connection = target.open_connection();
  if (!connection) {
    return settings_apply_failure<E::TargetPoints>(error_debug(connection.error()));
  }
  auto stored = load_point_settings(*connection);
  if (!stored) {
    return settings_apply_failure<E::TargetPoints>(error_debug(stored.error()));
  }
  const PointSettings current =
      stored->has_value() ? (*stored)->settings : default_point_settings();
  if (current != plan.current.points) {
    return changed_after_review("points");
  }
  const std::int64_t revision = stored->has_value() ? (*stored)->revision : 0;
  auto saved = save_point_settings(*connection, revision, plan.point_settings);
  if (!saved) {
    return settings_apply_failure<E::TargetPoints>(error_debug(saved.error()));
  }
  return {};
}

std::expected<void, VantrelImportError> insert_planned_servers(const VantrelImportPlan& plan,
                                                               const Database& target) {
  auto cipher = get_or_create_application_secret(target);
  if (!cipher) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(cipher.error()));
  }
  std::vector<LinkedServerDefinition> definitions;
  definitions.reserve(plan.linked_servers.size());
  for (const auto& planned : plan.linked_servers) {
    definitions.push_back(linked_server_definition(planned));
  }
  auto connection = target.open_connection();
  if (!connection) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(connection.error()));
  }
  // Leaving this scope without the commit rolls the rows back.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(transaction.error()));
  }
  auto imported = import_linked_servers(*connection, *cipher, definitions);
  if (!imported) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(imported.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(committed.error()));
  }
  return {};
}

std::expected<void, VantrelImportError> apply_links_step(const VantrelImportPlan& plan,
                                                         const Database& target,
                                                         bool with_linked_servers) {
  auto stored = load_link_runtime_settings(target);
  if (!stored) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(stored.error()));
  }
  if (*stored != plan.current.link_settings) {
    return changed_after_review("link-settings");
  }
  if (with_linked_servers && (!plan.linked_servers.empty() || !plan.current.settings)) {
    auto connection = target.open_connection();
    if (!connection) {
      return settings_apply_failure<E::TargetLinkSettings>(error_debug(connection.error()));
    }
    auto count = count_linked_servers(*connection);
    if (!count) {
      return settings_apply_failure<E::TargetLinkSettings>(error_debug(count.error()));
    }
    if (*count != 0) {
      return changed_after_review("linked-servers");
    }
  }
  if (auto saved = LinkSettingsStore(target).store_server_link_settings(planned_link_settings(plan));
      !saved) {
    return settings_apply_failure<E::TargetLinkSettings>(error_debug(saved.error()));
  }
  if (!with_linked_servers || plan.linked_servers.empty()) {
    return {};
  }
  return insert_planned_servers(plan, target);
}

std::expected<void, VantrelImportError> apply_compat_step(const VantrelImportPlan& plan,
                                                          const Database& target) {
  auto stored = load_vantrel_compat_settings(target);
  if (!stored) {
    return std::unexpected(import_error_from_store(stored.error()));
  }
  if (*stored != plan.current.compat) {
    return changed_after_review("vantrel-compat");
  }
  std::optional<std::string_view> key;
  if (plan.config.key_login_key) {
    key = *plan.config.key_login_key;
  }
  auto saved = save_vantrel_compat_settings(target, plan.config.key_login_enabled, key,
                                            kVantrelImportUpdater);
  if (!saved) {
    return std::unexpected(import_error_from_store(saved.error()));
  }
  return {};
}

std::expected<void, VantrelImportError> apply_log_output_step(const VantrelImportPlan& plan,
                                                              const Database& target) {
  auto stored = load_log_output_settings(target);
  if (!stored) {
    return settings_apply_failure<E::TargetLogOutputSettings>(error_debug(stored.error()));
  }
  if (*stored != plan.current.log_output) {
    return changed_after_review("log-settings");
  }
  auto saved = save_log_output_settings(target, stored->revision, planned_log_output(plan),
                                        kVantrelImportUpdater);
  if (!saved) {
    return settings_apply_failure<E::TargetLogOutputSettings>(error_debug(saved.error()));
  }
  return {};
}

} // namespace

LinkedServerDefinition linked_server_definition(const PlannedLinkedServer& planned) {
  const auto& server = planned.server;
  LinkedServerDefinition definition;
  definition.hostname = server.host;
  definition.port = server.port;
  definition.password = server.my_password;
  definition.remote_password = server.remote_password;
  definition.options.auth_mode =
      server.authentication ? LinkAuthMode::Password : LinkAuthMode::Resolve;
  if (server.forced_ip) {
    definition.lan_override_ip = dotted_ipv4(*server.forced_ip);
  }
  definition.options.compression_mode = server.compression;
  definition.options.auto_reconnect = server.relink_secs.has_value();
  definition.options.reconnect_seconds = server.relink_secs.value_or(60);
  definition.options.redirect_target = planned.redirect_target;
  if (!server.comment.empty()) {
    definition.comment = server.comment;
  }
  return definition;
}

LinkRuntimeSettings planned_link_settings(const VantrelImportPlan& plan) {
  // Field by field onto the target's, so that what no key covers stays the target's.
  LinkRuntimeSettings settings = plan.current.link_settings;
  const LinkRuntimeSettings& imported = plan.config.links;
  settings.hub_mode = imported.hub_mode;
  settings.sync_registered = imported.sync_registered;
  settings.sync_bans = imported.sync_bans;
  settings.accept_remote_users = imported.accept_remote_users;
  settings.redirect_enabled = imported.redirect_enabled;
  settings.meta_ports = imported.meta_ports;
  return settings;
}

LogOutputSettings planned_log_output(const VantrelImportPlan& plan) {
  LogOutputSettings settings = plan.current.log_output;
  const auto& values = plan.config.log_output;
  settings.login_logout = values.login;
  settings.search_requests = values.search;
  settings.file_transfers = values.transfers;
  settings.hidden_notice_modes.clear();
  for (const auto mode : kAdminNoticeModes) {
    const bool shown = std::ranges::any_of(values.admin_actions, [mode](const std::string& token) {
      return encoding::ascii_iequals(token, mode);
    });
    if (!shown) {
      settings.hidden_notice_modes.emplace(mode);
    }
  }
  return settings;
}

std::expected<void, VantrelImportError>
apply_imported_settings(const VantrelImportPlan& plan,
                        const std::vector<std::string>& user_id_blacklist, const Database& target,
                        bool with_linked_servers) {
  if (auto done = apply_open_nap_step(plan, target); !done) {
    return done;
  }
  if (auto done = apply_channels_step(plan, target); !done) {
    return done;
  }
  if (auto done = apply_policy_step(plan, target); !done) {
    return done;
  }
  if (auto done = apply_lists_step(plan, user_id_blacklist, target); !done) {
    return done;
  }
  if (auto done = apply_points_step(plan, target); !done) {
    return done;
  }
  if (auto done = apply_links_step(plan, target, with_linked_servers); !done) {
    return done;
  }
  if (auto done = apply_compat_step(plan, target); !done) {
    return done;
  }
  return apply_log_output_step(plan, target);
}

} // namespace kestrum
