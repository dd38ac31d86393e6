#include "import/writing/vantrel_settings_selection.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "import/writing/vantrel_settings_apply.hpp"
#include "settings/open_nap_settings_encoding.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

struct MemberArea {
  std::string_view member;
  std::string_view area;
};

constexpr MemberArea kMemberAreaTable[] = {
      {"motd", "motd"},
      {"consent", "consent"},
      {"endpoints", "listener"},
      {"maxSessions", "listener"},
      {"loginTimeoutMillis", "listener"},
      {"maxConnectionsPerIp", "listener"},
      {"maxNewLoginsPerMinute", "listener"},
      {"reconnectCooldownEnabled", "listener"},
      {"serverFqdn", "serverName"},
      {"displayName", "serverName"},
      {"oldOpSay", "channel"},
      {"forceEnter", "channel"},
      {"inviteAlias", "channel"},
      {"showOperators", "channel"},
      {"chatTimestamp", "channel"},
      {"listallForUsers", "channel"},
      {"chatFloodEnabled", "channel"},
      {"channelRtfEnabled", "channel"},
      {"forceInviteCommand", "channel"},
      {"prependChannelHash", "channel"},
      {"chatFloodMuteMinutes", "channel"},
      {"chatFloodWindowSeconds", "channel"},
      {"keywordFileAutojoinPrefix", "channel"},
      {"chatFloodSameMessageCount", "channel"},
      {"keywordFileAutojoinEnabled", "channel"},
      {"chatFloodTotalMessageCount", "channel"},
      {"upnpEnabled", "upnp"},
      {"retentionDays", "logging"},
      {"enableMsgserv", "msgserv"},
      {"commonPassword", "login"},
      {"allowUnregistered", "login"},
      {"unregisteredLevel", "login"},
      {"allowTwoByteUsername", "login"},
      {"retainedCommonPasswordHash", "login"},
      {"protocolLocale", "protocolLanguage"},
      {"protocolLanguageName", "protocolLanguage"},
      {"loginNoticeBody", "loginNotice"},
      {"loginNoticeEnabled", "loginNotice"},
      {"loginMessageSender", "loginNotice"},
      {"sharePerUserCap", "shareLimits"},
      {"shareSearchPaused", "shareLimits"},
      {"shareServerTotalCap", "shareLimits"},
      {"roleDisplayNames", "levelNames"},
      {"roleReservedKeys", "levelNames"},
      {"browseMaxResults", "search"},
      {"remoteSearchEnabled", "search"},
      {"searchDefaultResults", "search"},
      {"searchOwnerResultCap", "search"},
      {"remoteSearchMaxResults", "search"},
      {"combinedQueryRateLimit", "search"},
      {"remoteBrowseMaxResults", "search"},
      {"clientBlockRules", "clientBlock"},
      {"announcementBody", "announcement"},
      {"announcementSender", "announcement"},
      {"announcementEnabled", "announcement"},
      {"announcementRevision", "announcement"},
      {"announcementIntervalDays", "announcement"},
      {"announcementMaxDeliveries", "announcement"},
      {"minShareBanFiles", "minimumShare"},
      {"minShareBanBytes", "minimumShare"},
      {"minShareGraceSecs", "minimumShare"},
      {"minShareLeechFiles", "minimumShare"},
      {"minShareLeechBytes", "minimumShare"},
      {"minShareTemporaryBan", "minimumShare"},
      {"minShareBanCombination", "minimumShare"},
      {"minShareLeechCombination", "minimumShare"},
      {"minShareTemporaryBanSecs", "minimumShare"},
      {"channelLogEnabled", "channelLog"},
      {"channelLogRetentionDays", "channelLog"},
      {"updateCheckEnabled", "updateCheck"},
      {"updateCheckEndpoint", "updateCheck"},
      {"extendedReportPort", "extendedReport"},
      {"extendedReportEnabled", "extendedReport"},
      {"extendedReportTrueStats", "extendedReport"},
      {"extendedReportHideSmallOrHub", "extendedReport"},
      {"transferRequestCount", "transferRequest"},
      {"transferRequestBlockUnit", "transferRequest"},
      {"transferRequestBanMinutes", "transferRequest"},
      {"transferRequestBlockMethod", "transferRequest"},
      {"transferRequestLimitEnabled", "transferRequest"},
      {"transferRequestWindowMinutes", "transferRequest"},
      {"transferRequestBlockDuration", "transferRequest"},
      {"defaultBanTimeoutSecs", "ban"},
      {"passwordMinimumLength", "passwordRules"},
      {"passwordMinimumLengthEnabled", "passwordRules"},
      {"startupBrowserEnabled", "startupBrowser"},
      {"userIdBlacklistEnabled", "userIdBlacklist"},
      {"privateMessageByteLimit", "privateMessage"},
      {"leechHistoryPersistence", "leechHistory"},
      {"filenameBlocklistEnabled", "filenameBlock"},
      {"local2globalModeratorOnly", "local2global"},
      {"local2globalExternalAddress", "local2global"},
};

// The table sorted by member, for the look-up.
const std::vector<MemberArea>& member_areas() {
  static const std::vector<MemberArea> sorted = [] {
    std::vector<MemberArea> table(std::begin(kMemberAreaTable), std::end(kMemberAreaTable));
    std::ranges::sort(table, {}, &MemberArea::member);
    return table;
  }();
  return sorted;
}

bool same_settings_value(const JsonValue& a, const JsonValue& b) {
  // JsonValue equality compares kinds and values; a NaN never equals itself.
  return a == b;
}

} // namespace

std::string_view settings_member_area(std::string_view member) {
  const auto& areas = member_areas();
  const auto found = std::ranges::lower_bound(areas, member, {}, &MemberArea::member);
  if (found != areas.end() && found->member == member) {
    return found->area;
  }
  return "other";
}

std::set<std::string> changed_settings_areas(const JsonValue::Object& current,
                                             const JsonValue::Object& planned) {
  std::set<std::string> areas;
  auto a = current.begin();
  auto b = planned.begin();
  while (a != current.end() || b != planned.end()) {
    if (b == planned.end() || (a != current.end() && a->first < b->first)) {
      areas.emplace(settings_member_area(a->first));
      ++a;
    } else if (a == current.end() || b->first < a->first) {
      areas.emplace(settings_member_area(b->first));
      ++b;
    } else {
      if (!same_settings_value(a->second, b->second)) {
        areas.emplace(settings_member_area(a->first));
      }
      ++a;
      ++b;
    }
  }
  return areas;
}

std::expected<ImportSettingsSelection, VantrelImportError>
select_import_settings(const VantrelImportPlan& plan,
                       const std::vector<std::string>& planned_user_id_blacklist) {
  const auto& current = plan.current;
  const auto failure = [](std::string debug) {
    return std::unexpected(VantrelImportError{
        VantrelImportError::TargetSettings{ImportErrorSource{std::move(debug)}}});
  };
  std::optional<OpenNapSettings> base = current.settings;
  if (!base) {
    auto defaults = default_open_nap_settings(plan.settings.runtime.server_fqdn);
    if (!defaults) {
      return failure("default settings");
    }
    base = OpenNapSettings{std::move(*defaults), 0, {}};
  }
  auto current_map = open_nap_settings_json_map(*base);
  if (!current_map) {
    return failure(error_debug(current_map.error()));
  }
  auto planned_map = open_nap_settings_json_map(plan.settings);
  if (!planned_map) {
    return failure(error_debug(planned_map.error()));
  }
  auto areas = changed_settings_areas(*current_map, *planned_map);

  const auto& policy = current.channel_policy;
  const auto& planned_policy = plan.channel_policy;
  if (policy.allow_dynamic_create != planned_policy.allow_dynamic_create ||
      policy.anonymous_leech_identity != planned_policy.anonymous_leech_identity ||
      policy.max_channels_per_user != planned_policy.max_channels_per_user ||
      policy.max_channels_total != planned_policy.max_channels_total ||
      policy.max_channel_public_bytes != planned_policy.max_channel_public_bytes) {
    areas.emplace("channel");
  }
  if (current.user_id_blacklist != planned_user_id_blacklist) {
    areas.emplace("userIdBlacklist");
  }
  if (current.password_deny_list != plan.config.blocks.password_entries) {
    areas.emplace("passwordRules");
  }
  if (current.filename_block_rules != plan.config.share.filename_rules) {
    areas.emplace("filenameBlock");
  }
  if (current.points != plan.point_settings) {
    areas.emplace("points");
  }
  if (current.link_settings != planned_link_settings(plan)) {
    areas.emplace("linkSettings");
  }
  if (current.compat.tarnid_login_enabled != plan.config.key_login_enabled ||
      plan.config.key_login_key.has_value()) {
    areas.emplace("vantrelCompat");
  }
  if (current.log_output != planned_log_output(plan)) {
    areas.emplace("logOutput");
  }

  ImportSettingsSelection selection;
  selection.overwritten.assign(areas.begin(), areas.end());
  if (plan.channel_limit_warning) {
    selection.warnings.emplace_back(kChannelLimitWarning);
  }
  selection.channels_to_create = plan.channels_to_create.size();
  return selection;
}

} // namespace kestrum
