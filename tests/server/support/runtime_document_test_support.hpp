/*
 * Produces two kinds of JSON text: a fixed literal with the defaults spelled out, and a document
 * converted from version 3 values that a test can then alter. The first puts the caller's role-key
 * array between two constant halves without going through the JSON code, so it can serve as an
 * expectation independent of that code. The second goes through the conversion and a JSON tree, so
 * its content follows whatever the conversion yields. Neither keeps state between calls.
 */
#pragma once

// Complete runtime documents for tests: as the writer writes one, and as stored with
// members set or removed at will.

#include <functional>
#include <string>
#include <string_view>

#include "documents/legacy_runtime_document.hpp"
#include "json/json_value.hpp"

namespace kestrum::testing {

// The document every absent member is written as, at its default, for a server named
// "srv1" with the English protocol locale: 107 keys; `role_reserved_keys` is the JSON
// array of the role keys, which the earlier document type fixes.
inline std::string written_default_document(std::string_view role_reserved_keys) {
  // The literal's lines join with nothing between them, so each separating comma has to stand
  // inside a line. Member order is part of the text: `serverFqdn` comes first here, while sorted
  // keys would put `allowRegister` ahead of it. This half stops right after the colon of
  // `roleReservedKeys`, ready for the array.
  constexpr std::string_view before_role_keys =
      R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
      R"("maxConnectionsPerIp":3,"maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":true,)"
      R"("consoleUsername":"Admin","consoleSpeed":0,"protocolLocale":"en","allowUnregistered":false,)"
      R"("commonPassword":{"mode":"disabled"},"retainedCommonPasswordHash":null,"unregisteredLevel":1,)"
      R"("loginNoticeEnabled":false,"loginMessageSender":"LoginIMBot","loginNoticeBody":"","motd":"",)"
      R"("maxIgnoreListEntries":32,"maxHotlistEntries":32,"showOperators":false,"oldOpSay":false,)"
      R"("searchDefaultResults":10000,"searchOwnerResultCap":1000,"remoteSearchEnabled":true,)"
      R"("remoteSearchMaxResults":10000,"combinedQueryRateLimit":6,"browseMaxResults":null,)"
      R"("remoteBrowseMaxResults":null,"clientBlockRules":[],"retentionDays":90,)"
      R"("updateCheckEnabled":true,"updateCheckEndpoint":"",)"
      R"("chatTimestamp":true,"channelLogEnabled":true,"channelLogRetentionDays":90,)"
      R"("privateMessageByteLimit":8192,"defaultBanTimeoutSecs":2678400,"enableMsgserv":true,)"
      R"("passwordMinimumLengthEnabled":true,"passwordMinimumLength":5,"userIdBlacklistEnabled":true,)"
      R"("filenameBlocklistEnabled":true,"extendedReportEnabled":false,"extendedReportPort":1228,)"
      R"("extendedReportHideSmallOrHub":true,"extendedReportTrueStats":false,"displayName":"",)"
      R"("startupBrowserEnabled":false,"upnpEnabled":false,"protocolLanguageName":"",)"
      R"("listallForUsers":false,"transferRequestLimitEnabled":false,"transferRequestWindowMinutes":3,)"
      R"("transferRequestCount":60,"transferRequestBlockDuration":1,"transferRequestBlockUnit":"hours",)"
      R"("transferRequestBlockMethod":"block","transferRequestBanMinutes":60,"sharePerUserCap":null,)"
      R"("shareServerTotalCap":null,"shareSearchPaused":false,"channelRtfEnabled":false,)"
      R"("prependChannelHash":true,"keywordFileAutojoinEnabled":true,"keywordFileAutojoinPrefix":"",)"
      R"("forceEnter":{"enabled":false,"confinementEnabled":true,"membershipGateEnabled":false,)"
      R"("excludeFromMembershipGate":false,"rules":[]},"consent":{"enabled":false,"chatBlock":true,)"
      R"("transferBlock":false,"mistypeBanEnabled":true,"mistypeBanAttempts":9,"mistypeBanHours":24,)"
      R"("retentionDays":7},"local2globalModeratorOnly":false,"local2globalExternalAddress":null,)"
      R"("leechHistoryPersistence":false,"announcementEnabled":false,"announcementIntervalDays":6,)"
      R"("announcementMaxDeliveries":1,"announcementSender":"Announcement","announcementBody":"",)"
      R"("announcementRevision":1,"roleDisplayNames":["Leech","User","Moderator","Admin","Elite",)"
      R"("Console"],"roleReservedKeys":)";
  // Begins with the comma that follows the inserted array and ends with the brace that closes the
  // document; neither half is valid JSON alone.
  constexpr std::string_view after_role_keys =
      R"(,"chatFloodEnabled":true,"chatFloodWindowSeconds":60,)"
      R"("chatFloodSameMessageCount":10,"chatFloodTotalMessageCount":60,"chatFloodMuteMinutes":10,)"
      R"("allowRegister":false,"allowTwoByteUsername":false,"remoteAdminOk":false,)"
      R"("remoteAdminPasswordHash":null,"blockTransferPort":false,"blockedTransferPorts":[6699,7743],)"
      R"("enableTrapPort":false,"trapPorts":[8888,8875,7743],"minShareBanFiles":null,)"
      R"("minShareBanBytes":null,"minShareLeechFiles":null,"minShareLeechBytes":null,)"
      R"("minShareGraceSecs":180,"minShareBanCombination":"or","minShareLeechCombination":"or",)"
      R"("allowShare":true,"blockAllowShare":false,"blockAllowShareAdmins":false,"statsPushSecs":60,)"
      R"("dropSearchResults":true,"dropSearchRequests":true,"dropBrowseResults":true,)"
      R"("dropBrowseRequests":true})";
  // The array goes in as given, neither quoted nor checked: `["a"]` yields
  // `"roleReservedKeys":["a"],"chatFloodEnabled":true`, while an empty argument would leave the
  // colon without a value.
  return std::string(before_role_keys) + std::string(role_reserved_keys) +
         std::string(after_role_keys);
}

// The document a version 3 document with these values becomes, after `edit` has
// changed its members; written compact with keys in byte order.
inline std::string runtime_document_text(std::uint64_t max_sessions,
                                         const std::function<void(JsonValue::Object&)>& edit = {}) {
  // Only `max_sessions` comes from the caller; the other version 3 values are fixed, so a test
  // that needs a different one changes it through `edit`.
  const std::string text =
      runtime_document_from_v3(
          LegacyRuntimeDocumentV3{"a.example", max_sessions, 8192, 30000, ProtocolLocale::Japanese})
          .to_json_text();
  // Parsed back into a generic tree so that an edit can drop a member or give it a value of the
  // wrong type.
  auto tree = JsonValue::from_json_text(text);
  // The default argument is an empty function, and calling that would throw
  // std::bad_function_call.
  if (edit) {
    // The edit receives the root object itself, not a copy, so its changes are in the tree that is
    // written below.
    edit(*tree.value().if_object());
  }
  // Written from the tree even without an edit, so edited and unedited documents share one layout
  // and compare as strings.
  return tree->to_json_text();
}

} // namespace kestrum::testing
