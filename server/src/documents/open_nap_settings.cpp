#include "documents/open_nap_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json_codec.hpp"
#include "json/json_words.hpp"

namespace kestrum {

std::vector<std::uint16_t> default_trap_ports() {
  return {8888, 8875, 7743};
}

std::vector<std::uint16_t> default_blocked_transfer_ports() {
  return {6699, 7743};
}

// --- Role display names.

RoleDisplayNames RoleDisplayNames::from_labels(const std::array<std::string_view, 6>& labels) {
  RoleDisplayNames names;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    names.labels[i] = std::string(labels[i]);
  }
  return names;
}

namespace {
using RoleLabelsCodec = JsonArrayCodec<std::string, 6>;
} // namespace

JsonResult JsonCodec<RoleDisplayNames>::read(JsonTextReader& in, RoleDisplayNames& out) {
  return RoleLabelsCodec::read(in, out.labels);
}

JsonResult JsonCodec<RoleDisplayNames>::read(const JsonValue& in, RoleDisplayNames& out) {
  return RoleLabelsCodec::read(in, out.labels);
}

void JsonCodec<RoleDisplayNames>::write(std::string& out, const RoleDisplayNames& value) {
  RoleLabelsCodec::write(out, value.labels);
}

JsonValue JsonCodec<RoleDisplayNames>::to_value(const RoleDisplayNames& value) {
  return RoleLabelsCodec::to_value(value.labels);
}

// --- IPv4 address text.

std::optional<Ipv4Octets> parse_ipv4_dotted_decimal(std::string_view text) noexcept {
  Ipv4Octets octets{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i != 0) {
      if (at >= text.size() || text[at] != '.') {
        return std::nullopt;
      }
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    const std::size_t digits = end - at;
    // One to three digits, no leading zero: "010" could be read as octal elsewhere.
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data() + at, text.data() + end, value);
    if (value > 255) {
      return std::nullopt;
    }
    octets[i] = static_cast<std::uint8_t>(value);
    at = end;
  }
  if (at != text.size()) {
    return std::nullopt;
  }
  return octets;
}

std::string ipv4_dotted_decimal(const Ipv4Octets& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

namespace {

constexpr std::string_view kIpv4Expecting = "IPv4 address";

JsonReadError invalid_ipv4_syntax() {
  return JsonReadError::custom("invalid IPv4 address syntax");
}

} // namespace

JsonResult JsonIpv4Codec::read(JsonTextReader& in, Ipv4Octets& out) {
  auto text = in.read_string(kIpv4Expecting);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  const std::optional<Ipv4Octets> address = parse_ipv4_dotted_decimal(*text);
  if (!address) {
    return std::unexpected(in.positioned(invalid_ipv4_syntax()));
  }
  out = *address;
  return {};
}

JsonResult JsonIpv4Codec::read(const JsonValue& in, Ipv4Octets& out) {
  const std::string* text = in.if_string();
  if (text == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kIpv4Expecting));
  }
  const std::optional<Ipv4Octets> address = parse_ipv4_dotted_decimal(*text);
  if (!address) {
    return std::unexpected(invalid_ipv4_syntax());
  }
  out = *address;
  return {};
}

void JsonIpv4Codec::write(std::string& out, const Ipv4Octets& value) {
  append_json_string(out, ipv4_dotted_decimal(value));
}

JsonValue JsonIpv4Codec::to_value(const Ipv4Octets& value) {
  return JsonValue(ipv4_dotted_decimal(value));
}

JsonResult JsonIpv4ValueCodec::read(JsonTextReader& in, Ipv4Octets& out) {
  auto text = in.read_string(kIpv4Expecting);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  const std::optional<Ipv4Octets> address = parse_ipv4_dotted_decimal(*text);
  if (!address) {
    return std::unexpected(
        in.positioned(JsonReadError::invalid_value(json_found_string(*text), kIpv4Expecting)));
  }
  out = *address;
  return {};
}

JsonResult JsonIpv4ValueCodec::read(const JsonValue& in, Ipv4Octets& out) {
  const std::string* text = in.if_string();
  if (text == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kIpv4Expecting));
  }
  const std::optional<Ipv4Octets> address = parse_ipv4_dotted_decimal(*text);
  if (!address) {
    return std::unexpected(JsonReadError::invalid_value(json_found_string(*text), kIpv4Expecting));
  }
  out = *address;
  return {};
}

// --- The key table.

namespace {

// Puts the settings keys' fields into `fields` at their rows' places, in order of place:
// each goes where its row says once the places before it are filled.
template <class D>
void take_in_settings_keys(std::vector<JsonField<D>>& fields) {
  struct Placed {
    std::size_t at;
    JsonField<D> field;
  };
  std::vector<Placed> placed;
  for_each_settings_key([&](auto key) {
    placed.push_back(
        {key().stored_at, json_inherited_field<D, key().value>(key().stored).defaulted()});
  });
  std::ranges::sort(placed, {}, &Placed::at);
  for (Placed& key : placed) {
    if (key.at > fields.size()) {
      throw std::logic_error("the settings key " + std::string(key.field.spec().key) +
                             " leaves places before it empty");
    }
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(key.at), std::move(key.field));
  }
}

} // namespace

const JsonDocumentType<RuntimeDocument>& RuntimeDocument::json_type() {
  using D = RuntimeDocument;
  using Ipv4Field = JsonOptionalCodec<Ipv4Octets, JsonIpv4Codec>;
  // Every member but the nine required ones is `.defaulted()`: an absent key, or a short
  // sequence, leaves the default (none for optional members, which reading then writes
  // back as null unless the field is omitted while none).
  static const JsonDocumentType<D> type = [] {
    std::vector<JsonField<D>> fields{
        json_field<&D::server_fqdn>("serverFqdn"),
        json_field<&D::max_sessions, JsonUsize>("maxSessions"),
        json_field<&D::max_payload, JsonUsize>("maxPayload"),
        json_field<&D::login_timeout_millis>("loginTimeoutMillis"),
        json_field<&D::max_connections_per_ip>("maxConnectionsPerIp").defaulted(),
        json_retired<&D::connection_limit_exceptions_given>("connectionLimitExceptions"),
        json_field<&D::max_new_logins_per_minute>("maxNewLoginsPerMinute").defaulted(),
        json_field<&D::max_new_logins_per_second>("maxNewLoginsPerSecond")
            .defaulted()
            .omit_when_absent(),
        json_field<&D::reconnect_cooldown_enabled>("reconnectCooldownEnabled").defaulted(),
        json_field<&D::console_username>("consoleUsername").defaulted(),
        json_field<&D::console_speed>("consoleSpeed").defaulted(),
        json_field<&D::protocol_locale>("protocolLocale"),
        json_field<&D::allow_unregistered>("allowUnregistered"),
        json_field<&D::common_password>("commonPassword"),
        json_field<&D::retained_common_password_hash>("retainedCommonPasswordHash").defaulted(),
        json_field<&D::unregistered_level>("unregisteredLevel"),
        json_field<&D::login_notice_enabled>("loginNoticeEnabled").defaulted(),
        json_field<&D::login_message_sender>("loginMessageSender").defaulted(),
        json_field<&D::login_notice_body>("loginNoticeBody").defaulted(),
        json_field<&D::motd>("motd").defaulted(),
        json_field<&D::max_ignore_list_entries>("maxIgnoreListEntries").defaulted(),
        json_field<&D::max_hotlist_entries>("maxHotlistEntries").defaulted(),
        json_field<&D::show_operators>("showOperators").defaulted(),
        json_field<&D::old_op_say>("oldOpSay").defaulted(),
        json_field<&D::force_invite_command>("forceInviteCommand").defaulted().omit_when_absent(),
        json_retired<&D::force_invite_mod_only_given>("forceInviteModOnly"),
        json_field<&D::invite_aliases>("inviteAliases").defaulted().never_written(),
        json_field<&D::invite_alias>("inviteAlias").defaulted().omit_when_absent(),
        json_field<&D::search_default_results>("searchDefaultResults").defaulted(),
        json_field<&D::search_owner_result_cap>("searchOwnerResultCap").defaulted(),
        json_field<&D::remote_search_enabled>("remoteSearchEnabled").defaulted(),
        json_field<&D::remote_search_max_results>("remoteSearchMaxResults").defaulted(),
        json_field<&D::combined_query_rate_limit>("combinedQueryRateLimit").defaulted(),
        json_field<&D::browse_max_results>("browseMaxResults").defaulted(),
        json_field<&D::remote_browse_max_results>("remoteBrowseMaxResults").defaulted(),
        json_field<&D::client_block_rules>("clientBlockRules").defaulted(),
        json_field<&D::retention_days>("retentionDays").defaulted(),
        json_field<&D::update_check_enabled>("updateCheckEnabled").defaulted(),
        json_field<&D::update_check_endpoint>("updateCheckEndpoint").defaulted(),
        json_retired<&D::port_verification_endpoint_given>("portVerificationEndpoint"),
        json_field<&D::chat_timestamp>("chatTimestamp").defaulted(),
        json_field<&D::channel_log_enabled>("channelLogEnabled").defaulted(),
        json_field<&D::channel_log_retention_days>("channelLogRetentionDays").defaulted(),
        json_field<&D::password_minimum_length_enabled>("passwordMinimumLengthEnabled").defaulted(),
        json_field<&D::password_minimum_length>("passwordMinimumLength").defaulted(),
        json_retired<&D::password_denylist_enabled_given>("passwordDenylistEnabled"),
        json_field<&D::user_id_blacklist_enabled>("userIdBlacklistEnabled").defaulted(),
        json_field<&D::filename_blocklist_enabled>("filenameBlocklistEnabled").defaulted(),
        json_field<&D::display_name>("displayName").also("extendedReportAlias").defaulted(),
        json_retired<&D::guild_abbreviation_given>("guildAbbreviation"),
        json_field<&D::protocol_language_name>("protocolLanguageName").defaulted(),
        json_field<&D::listall_for_users>("listallForUsers").defaulted(),
        json_retired<&D::restrict_outgoing_links_given>("restrictOutgoingLinks"),
        json_retired<&D::outgoing_link_allowlist_given>("outgoingLinkAllowlist"),
        json_field<&D::channel_rtf_enabled>("channelRtfEnabled").defaulted(),
        json_field<&D::prepend_channel_hash>("prependChannelHash").defaulted(),
        json_field<&D::keyword_file_autojoin_enabled>("keywordFileAutojoinEnabled").defaulted(),
        json_field<&D::keyword_file_autojoin_prefix>("keywordFileAutojoinPrefix").defaulted(),
        json_field<&D::force_enter>("forceEnter").defaulted(),
        json_field<&D::consent>("consent").defaulted(),
        json_field<&D::local2global_moderator_only>("local2globalModeratorOnly").defaulted(),
        json_field<&D::local2global_external_address, Ipv4Field>("local2globalExternalAddress")
            .defaulted(),
        json_field<&D::announcement_enabled>("announcementEnabled"),
        json_field<&D::announcement_interval_days>("announcementIntervalDays").defaulted(),
        json_field<&D::announcement_max_deliveries>("announcementMaxDeliveries").defaulted(),
        json_field<&D::announcement_sender>("announcementSender").defaulted(),
        json_retired<&D::announcement_sender_key_given>("announcementSenderKey"),
        json_field<&D::announcement_body>("announcementBody").defaulted(),
        json_field<&D::announcement_revision>("announcementRevision").defaulted(),
        json_field<&D::role_display_names>("roleDisplayNames").defaulted(),
        json_field<&D::role_reserved_keys>("roleReservedKeys").defaulted(),
        json_field<&D::chat_flood_enabled>("chatFloodEnabled").defaulted(),
        json_field<&D::chat_flood_window_seconds>("chatFloodWindowSeconds").defaulted(),
        json_field<&D::chat_flood_same_message_count>("chatFloodSameMessageCount").defaulted(),
        json_field<&D::chat_flood_total_message_count>("chatFloodTotalMessageCount").defaulted(),
        json_field<&D::chat_flood_mute_minutes>("chatFloodMuteMinutes").defaulted(),
        json_field<&D::allow_register>("allowRegister").defaulted(),
        json_retired<&D::share_error_inform_given>("shareErrorInform"),
        json_retired<&D::prevent_shouting_given>("preventShouting"),
        json_field<&D::allow_two_byte_username>("allowTwoByteUsername").defaulted(),
        json_field<&D::remote_admin_ok>("remoteAdminOk").defaulted(),
        json_field<&D::remote_admin_password_hash>("remoteAdminPasswordHash").defaulted(),
        json_field<&D::block_transfer_port>("blockTransferPort").defaulted(),
        json_field<&D::blocked_transfer_ports>("blockedTransferPorts").defaulted(),
        json_field<&D::enable_trap_port>("enableTrapPort").defaulted(),
        json_field<&D::trap_ports>("trapPorts").defaulted(),
        json_retired<&D::min_share_temporary_ban_given>("minShareTemporaryBan"),
        json_retired<&D::min_share_temporary_ban_secs_given>("minShareTemporaryBanSecs"),
        json_field<&D::allow_share>("allowShare").defaulted(),
        json_field<&D::block_allow_share>("blockAllowShare").defaulted(),
        json_field<&D::block_allow_share_admins>("blockAllowShareAdmins").defaulted(),
        json_field<&D::stats_push_secs>("statsPushSecs").defaulted(),
        json_field<&D::tcp_keepalive>("tcpKeepalive").defaulted().omit_when_default(),
        json_field<&D::client_payload_limits>("clientPayloadLimits")
            .defaulted()
            .omit_when_default(),
        json_field<&D::server_liveness_probe>("serverLivenessProbe")
            .defaulted()
            .omit_when_default(),
        json_field<&D::xkp_hash_proof>("xkpHashProof").defaulted().omit_when_default(),
        json_field<&D::xkp_compression>("xkpCompression").defaulted().omit_when_default(),
        json_field<&D::drop_search_results>("dropSearchResults").defaulted(),
        json_field<&D::drop_search_requests>("dropSearchRequests").defaulted(),
        json_field<&D::drop_browse_results>("dropBrowseResults").defaulted(),
        json_field<&D::drop_browse_requests>("dropBrowseRequests").defaulted(),
    };
    take_in_settings_keys(fields);
    return JsonDocumentType<D>("RuntimeDocument", JsonUnknownKeys::Reject,
                               std::span<const JsonField<D>>(fields));
  }();
  return type;
}

std::expected<RuntimeDocument, JsonReadError>
RuntimeDocument::from_json_value(const JsonValue& tree) {
  return json_from_value<RuntimeDocument>(tree);
}

std::string RuntimeDocument::to_json_text() const {
  return json_to_text(*this);
}

std::expected<RuntimeDocument, JsonReadError> deserialize_runtime_document(std::string_view text) {
  return json_from_text<RuntimeDocument>(text);
}

} // namespace kestrum
