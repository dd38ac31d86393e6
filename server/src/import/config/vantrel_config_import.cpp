#include "import/config/vantrel_config_import.hpp"

#include <span>

#include <fmt/format.h>

#include "core/machine_host_name.hpp"
#include "encoding/utf8.hpp"
#include "import/config/vantrel_config_appliers.hpp"
#include "import/config/vantrel_ini_keys.hpp"
#include "import/config/vantrel_known_keys.hpp"
#include "import/readers/vantrel_motd.hpp"
#include "import/config/vantrel_server_keys.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "texts/line_wire_length.hpp"

namespace kestrum {
namespace {

using ImportReason = ConfigKeyReason::Kind;

constexpr std::uint64_t kImportedBanTimeoutSecs = 604800; // 7 days
constexpr std::uint64_t kImportedMaxPayload = 65535;

struct ChosenName {
  std::string name;
  bool from_file = false;
};

std::optional<ChosenName> choose_server_name(const VantrelConfigInputs& inputs,
                                             const ServerFrameValues& frame) {
  if (inputs.server_name) {
    return ChosenName{*inputs.server_name, false};
  }
  if (frame.report_host) {
    return ChosenName{*frame.report_host, true};
  }
  auto host = inputs.host_name ? inputs.host_name() : system_host_name();
  if (host && encoding::is_printable_utf8(*host)) {
    return ChosenName{std::move(*host), false};
  }
  return std::nullopt;
}

std::vector<std::uint16_t> ports_of(std::span<const ListenerEndpoint> endpoints) {
  std::vector<std::uint16_t> ports;
  for (const auto& endpoint : endpoints) {
    ports.push_back(endpoint.port);
  }
  return ports;
}

// The settings record the setters start from (step 9 of the import).
std::expected<OpenNapSettings, ConfigKeyError>
starting_record(const VantrelConfigInputs& inputs, const OpenNapRuntimeSettings& base,
                const ServerFrameValues& frame, const ChosenName& name,
                std::optional<std::uint64_t> host_line) {
  const auto refused = [&] { return rejected_by_kestrum("Server", "ReportHost", host_line); };
  const auto endpoints = frame.endpoints.value_or(base.endpoints);
  const auto sessions = frame.max_connections.value_or(base.max_sessions);
  const auto timeout = frame.login_timeout.value_or(base.login_timeout);
  const auto locale = frame.locale.value_or(base.protocol_locale);
  if (inputs.current) {
    OpenNapSettings record = *inputs.current;
    ListenerPlan listeners{endpoints, record.runtime.extra_endpoints};
    auto listening =
        apply_listener_ports(std::move(record.runtime), std::move(listeners), sessions, timeout);
    if (!listening) {
      return refused();
    }
    auto named = apply_server_fqdn(std::move(*listening), name.name);
    if (!named) {
      return refused();
    }
    record.runtime = std::move(*named);
    record.runtime.protocol_locale = locale;
    return record;
  }
  auto runtime = new_runtime_settings(RuntimeSettingsCore{
      ListenerPlan{endpoints, {}}, sessions, kImportedMaxPayload, timeout, name.name, locale,
      base.allow_unregistered, std::nullopt, base.unregistered_level});
  if (!runtime) {
    return refused();
  }
  return OpenNapSettings{std::move(*runtime), 0, {}};
}

template <class Value>
std::expected<OpenNapRuntimeSettings, ConfigKeyError>
chain(std::expected<OpenNapRuntimeSettings, ConfigKeyError> record, const Value& values,
      std::expected<OpenNapRuntimeSettings, ConfigKeyError> (*step)(const Value&,
                                                                    OpenNapRuntimeSettings)) {
  if (!record) {
    return record;
  }
  return step(values, std::move(*record));
}

} // namespace

std::expected<VantrelConfigImport, ConfigKeyError>
parse_vantrel_config(const IniDocument& document, const VantrelConfigInputs& inputs) {
  if (auto checked = precheck_known_config_values(document); !checked) {
    return std::unexpected(checked.error());
  }
  auto frame = read_vantrel_server_frame(document);
  if (!frame) {
    return std::unexpected(frame.error());
  }
  const auto name = choose_server_name(inputs, *frame);
  const auto host_line = name && name->from_file ? frame->report_host_line : std::nullopt;
  if (!name) {
    return std::unexpected(
        config_key_error("Server", "ReportHost", std::nullopt, ImportReason::Missing));
  }
  auto defaults = default_open_nap_settings(name->name);
  if (!defaults) {
    // A machine name the defaults refuse is as good as none.
    const bool machine_name = !inputs.server_name && !frame->report_host;
    return std::unexpected(
        config_key_error("Server", "ReportHost", host_line,
                         machine_name ? ImportReason::Missing : ImportReason::RejectedByKestrum));
  }
  VantrelConfigBase base{std::move(*defaults),
                         ChannelRuntimePolicy{},
                         default_point_settings(),
                         default_link_runtime_settings(),
                         {},
                         {},
                         {}};

  auto login = read_vantrel_login_keys(document, base.settings);
  if (!login) {
    return std::unexpected(login.error());
  }
  // The console values the file lacks come from the base, not from the record the
  // setters start from (which may be the target's).
  auto& console = login->console;
  console.user = console.user.value_or(base.settings.console_username);
  console.speed = console.speed.value_or(base.settings.console_speed);
  console.role_names = console.role_names.value_or(base.settings.role_display_names.labels);
  console.announcement_enabled =
      console.announcement_enabled.value_or(base.settings.announcement_enabled);
  console.announcement_sender =
      console.announcement_sender.value_or(base.settings.announcement_sender);
  console.login_notice_enabled =
      console.login_notice_enabled.value_or(base.settings.login_notice_enabled);
  console.login_notice_sender =
      console.login_notice_sender.value_or(base.settings.login_message_sender);
  const auto final_endpoints = frame->endpoints.value_or(base.settings.endpoints);
  const auto listening_ports = ports_of(final_endpoints);
  auto share = read_vantrel_share_settings(document, base);
  if (!share) {
    return std::unexpected(share.error());
  }
  auto channels = read_vantrel_channel_settings(
      document,
      ChannelServerInputs{frame->max_connections.value_or(base.settings.max_sessions),
                          frame->max_connections_line, listening_ports},
      base);
  if (!channels) {
    return std::unexpected(channels.error());
  }
  auto redirect = read_vantrel_redirect_settings(document, listening_ports, channels->report_port,
                                                 channels->report_enabled, base.links);
  if (!redirect) {
    return std::unexpected(redirect.error());
  }
  auto consent = read_vantrel_consent_settings(document, base, login->login_im_enabled);
  if (!consent) {
    return std::unexpected(consent.error());
  }
  auto limits = read_vantrel_server_limits(document, base.settings);
  if (!limits) {
    return std::unexpected(limits.error());
  }
  auto blocks = read_vantrel_block_settings(document, base);
  if (!blocks) {
    return std::unexpected(blocks.error());
  }
  auto client_blocks = read_vantrel_client_blocks(document);
  if (!client_blocks) {
    return std::unexpected(client_blocks.error());
  }
  auto rating = read_vantrel_rating_settings(document, base.points);
  if (!rating) {
    return std::unexpected(rating.error());
  }
  auto links = read_vantrel_link_and_key_login(document);
  if (!links) {
    return std::unexpected(links.error());
  }
  auto log_output = read_vantrel_log_output(document, LogOutputValues{});
  if (!log_output) {
    return std::unexpected(log_output.error());
  }

  std::optional<std::string> password_hash;
  if (login->login_pass) {
    auto hashed = hash_password(*login->login_pass);
    if (!hashed) {
      return std::unexpected(config_key_error("Server", "LoginPass", login->login_pass_line,
                                              ImportReason::InvalidPassword));
    }
    if (!password_hash_has_current_params(*hashed)) {
      return rejected_by_kestrum("Server", "LoginPass", login->login_pass_line);
    }
    password_hash = std::move(*hashed);
  }

  auto record = starting_record(inputs, base.settings, *frame, *name, host_line);
  if (!record) {
    return std::unexpected(record.error());
  }
  OpenNapRuntimeSettings& runtime = record->runtime;
  const bool password_on = runtime.common_password.has_value();
  auto logged_in = apply_login_settings(
      std::move(runtime), login->allow_unregistered.value_or(base.settings.allow_unregistered),
      login->unregistered_level.value_or(base.settings.unregistered_level), password_on,
      std::nullopt);
  if (!logged_in) {
    return rejected_by_kestrum("Server", "ReportHost", host_line);
  }
  // The file's entrance password is kept for switching on; with no LoginPass none is kept.
  logged_in->retained_common_password_hash = password_hash;
  std::expected<OpenNapRuntimeSettings, ConfigKeyError> chained = std::move(*logged_in);
  chained = chain(std::move(chained), login->console, &apply_vantrel_console_settings);
  chained = chain(std::move(chained), login->search, &apply_search_limits);
  chained = chain(std::move(chained), *share, &apply_vantrel_share_values);
  chained = chain(std::move(chained), *channels, &apply_vantrel_channel_values);
  chained = chain(std::move(chained), *consent, &apply_vantrel_consent_values);
  chained = chain(std::move(chained), *limits, &apply_server_limits);
  chained = chain(std::move(chained), *blocks, &apply_vantrel_block_values);
  if (!chained) {
    return std::unexpected(chained.error());
  }
  auto blocked = apply_client_block_rules(std::move(*chained), client_blocks->rules);
  if (!blocked) {
    return rejected_by_kestrum("Blocked", "Floodster", client_blocks->floodster_line);
  }
  blocked->default_ban_timeout_secs = kImportedBanTimeoutSecs;
  record->runtime = std::move(*blocked);

  VantrelConfigImport result;
  result.settings = std::move(*record);
  result.channels = std::move(*channels);
  result.share = std::move(*share);
  result.rating = *rating;
  result.redirect = std::move(*redirect);
  result.blocks = std::move(*blocks);
  result.log_output = std::move(*log_output);
  result.key_login_enabled = links->key_login_enabled;
  result.key_login_key = std::move(links->key_login_key);
  result.recognised_keys = document.count_present(known_config_keys());
  result.skipped_port_words = frame->skipped_port_words;
  result.links = base.links;
  result.links.hub_mode = login->hub_mode.value_or(base.links.hub_mode);
  result.links.sync_registered = links->sync_registered.value_or(base.links.sync_registered);
  result.links.sync_bans = links->sync_bans.value_or(base.links.sync_bans);
  result.links.accept_remote_users =
      links->accept_remote_users.value_or(base.links.accept_remote_users);
  result.links.redirect_enabled = result.redirect.redirect_enabled;
  result.links.meta_ports = result.redirect.redirect_ports;
  result.hotlist_clamped = limits->hotlist_clamped;
  return result;
}

std::expected<VantrelConfigImport, VantrelImportError>
VantrelConfigImport::set_motd(std::optional<std::string> motd) && {
  if (!motd) {
    return std::move(*this);
  }
  const std::size_t limit = settings.runtime.client_payload_limits.default_max_payload;
  if (const auto overlong = first_overlong_line(*motd, limit)) {
    return std::unexpected(VantrelImportError{VantrelImportError::MotdLine{
        overlong->line_number,
        fmt::format("is {} bytes, over the {}-byte client limit", overlong->wire_length, limit),
        overlong->wire_length, limit}});
  }
  settings.runtime = apply_motd(std::move(settings.runtime), *motd);
  return std::move(*this);
}

} // namespace kestrum
