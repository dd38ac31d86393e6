/*
 * Checks how three stored JSON sections (listeners, runtime and identity) become one settings
 * record. A load has three outcomes: it is refused with an error kind, it succeeds silently, or it
 * succeeds with unusable values replaced and one diagnostic line for each problem. Most cases edit
 * a single key of a document that otherwise loads, run it through a helper that captures the
 * diagnostic lines, and check the record. The last test saves the sections in a database first, to
 * show that replacements stay in memory and that the lines come in a fixed order.
 */
#include "settings/runtime_settings_normalization.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "json/json_value.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/runtime_document_test_support.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;
using Edit = std::function<void(JsonValue::Object&)>;

constexpr std::string_view kServerId = "6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a36";
// The two hashes share salt and digest and differ only in the memory and time parameters
// (m=19456,t=2 against m=4096,t=3). A case that accepts one and refuses the other therefore
// depends on the parameters alone.
const std::string kCurrentHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
const std::string kOlderHash =
    "$argon2id$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// Three stored sections that load: one endpoint 0.0.0.0:8888, a complete runtime
// document (8192-byte payloads, 30 s login timeout, Japanese) changed by `edit`, and
// the identity kServerId; listener and runtime at revision 3.
struct StoredRuntime {
  StoredSettingsSection listeners{R"({"endpoints":[{"address":"0.0.0.0","port":8888}]})", 3};
  StoredSettingsSection runtime;
  // Identity stays at revision 1 while the other two sections are at 3. It is not part of their
  // shared revision: a load with identity at revision 2 is refused.
  StoredSettingsSection identity{R"({"serverId":")" + std::string(kServerId) + R"("})", 1};

  // The edit runs while the document text is being built, inside this constructor, so a lambda
  // that captures locals by reference is fine as long as they outlive the construction. An empty
  // function leaves the document as it is. The 100 becomes the maximum number of sessions.
  explicit StoredRuntime(const Edit& edit = {})
      : runtime{testing::runtime_document_text(100, edit), 3} {}
};

Edit set(std::string key, JsonValue value) {
  // Key and value are captured by copy because the returned edit is stored in case tables and runs
  // long after the arguments are gone. Assigning overwrites a key the document already has and
  // adds one it lacks.
  return [key, value](JsonValue::Object& d) { d.insert_or_assign(key, value); };
}

JsonValue object(JsonValue::Object members) {
  return JsonValue(std::move(members));
}

// Keeps the result of one load together with the diagnostic lines it wrote, so a test can tell a
// silent success from one that replaced values.
struct Normalized {
  std::expected<OpenNapSettings, OpenNapSettingsError> result;
  std::vector<std::string> lines;
};

Normalized normalize(const StoredRuntime& stored) {
  Normalized out;
  // The sink is installed before the load and removed when the function returns, so the lines
  // belong to this one load. Each view is copied into a string because the lines are read after
  // the call that wrote them has ended.
  ScopedDiagnosticSink sink([&out](std::string_view line) { out.lines.emplace_back(line); });
  out.result = normalize_runtime_document(stored.listeners, stored.runtime, stored.identity);
  return out;
}

// For documents that must load without a replacement: any diagnostic line fails the test. The
// checks here do not stop the test, because a fatal assertion cannot be used in a function that
// returns a value. After a failed load the caller gets a default record, and its own expectations
// then run against that.
OpenNapRuntimeSettings loads(const StoredRuntime& stored) {
  Normalized normalized = normalize(stored);
  EXPECT_TRUE(normalized.lines.empty());
  if (!normalized.result) {
    ADD_FAILURE() << error_debug(normalized.result.error());
    return {};
  }
  return std::move(normalized.result->runtime);
}

// Each case makes one change that must refuse the whole load. InvalidStoredSettings covers
// disagreeing revisions, unknown keys, unreadable sections, bad server ids and bad endpoints;
// InvalidSettings covers values of known keys that break a rule. The common password is the
// exception to remember: an outdated hash there gives InvalidStoredSettings, while the same hash
// as retained or remote admin hash gives InvalidSettings.
TEST(RuntimeSettingsNormalization, StoredStateThatCannotBeTrustedOrBreaksARule) {
  struct Case {
    const char* name;
    std::function<void(StoredRuntime&)> change;
    SettingsErrorKind kind;
  };
  // Builds the runtime text anew from the base document with the edit applied, and leaves the
  // revision at 3, so the case fails for its value and not for a revision mismatch.
  const auto runtime = [](Edit edit) {
    return [edit](StoredRuntime& s) {
      s.runtime.json_text = testing::runtime_document_text(100, edit);
    };
  };
  const auto listeners = [](std::string text) {
    return [text](StoredRuntime& s) { s.listeners.json_text = text; };
  };
  const auto server_id = [](std::string id) {
    return [id](StoredRuntime& s) { s.identity.json_text = R"({"serverId":")" + id + R"("})"; };
  };
  // Builds the object form of the common password, which has a mode and a hash; the other two
  // password hashes are plain strings in the document.
  const auto required = [](const std::string& hash) {
    return object({{"mode", JsonValue("required")}, {"password_hash", JsonValue(hash)}});
  };
  // Several numbers lie one past a limit whose last good value is loaded in a later test: 257
  // against 256 for connections, ignore and hotlist entries, 11 against 10 for console speed, 21
  // against 20 for the query rate. The revision case sets runtime to 4 while listeners stay at 3.
  // The malformed id is one digit short.
  const Case cases[] = {
      {"runtime a revision ahead", [](StoredRuntime& s) { s.runtime.revision = 4; },
       SettingsErrorKind::InvalidStoredSettings},
      {"identity at revision 2", [](StoredRuntime& s) { s.identity.revision = 2; },
       SettingsErrorKind::InvalidStoredSettings},
      {"unknown runtime key", runtime(set("winmxBlock", JsonValue(true))),
       SettingsErrorKind::InvalidStoredSettings},
      {"unreadable listeners", listeners("{"), SettingsErrorKind::InvalidStoredSettings},
      {"unreadable identity", [](StoredRuntime& s) { s.identity.json_text = "[]"; },
       SettingsErrorKind::InvalidStoredSettings},
      {"nil server id", server_id("00000000-0000-0000-0000-000000000000"),
       SettingsErrorKind::InvalidStoredSettings},
      {"malformed server id", server_id("6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a3"),
       SettingsErrorKind::InvalidStoredSettings},
      {"host name endpoint", listeners(R"({"endpoints":[{"address":"localhost","port":8888}]})"),
       SettingsErrorKind::InvalidStoredSettings},
      {"port 0", listeners(R"({"endpoints":[{"address":"0.0.0.0","port":0}]})"),
       SettingsErrorKind::InvalidStoredSettings},
      {"no endpoint", listeners(R"({"endpoints":[]})"), SettingsErrorKind::InvalidStoredSettings},
      {"an endpoint twice",
       listeners(R"({"endpoints":[{"address":"0.0.0.0","port":8888},)"
                 R"({"address":"0.0.0.0","port":8888}]})"),
       SettingsErrorKind::InvalidStoredSettings},
      {"common password of older parameters", runtime(set("commonPassword", required(kOlderHash))),
       SettingsErrorKind::InvalidStoredSettings},
      {"no sessions", runtime(set("maxSessions", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"70000 sessions", runtime(set("maxSessions", JsonValue(70000))),
       SettingsErrorKind::InvalidSettings},
      {"zero login timeout", runtime(set("loginTimeoutMillis", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"retained hash of older parameters",
       runtime(set("retainedCommonPasswordHash", JsonValue(kOlderHash))),
       SettingsErrorKind::InvalidSettings},
      {"257 connections per address", runtime(set("maxConnectionsPerIp", JsonValue(257))),
       SettingsErrorKind::InvalidSettings},
      {"console name with a space", runtime(set("consoleUsername", JsonValue("the admin"))),
       SettingsErrorKind::InvalidSettings},
      {"console speed 11", runtime(set("consoleSpeed", JsonValue(11))),
       SettingsErrorKind::InvalidSettings},
      {"login sender with a space", runtime(set("loginMessageSender", JsonValue("a b"))),
       SettingsErrorKind::InvalidSettings},
      {"257 ignore entries", runtime(set("maxIgnoreListEntries", JsonValue(257))),
       SettingsErrorKind::InvalidSettings},
      {"257 hotlist entries", runtime(set("maxHotlistEntries", JsonValue(257))),
       SettingsErrorKind::InvalidSettings},
      {"force-invite command kick", runtime(set("forceInviteCommand", JsonValue("Kick"))),
       SettingsErrorKind::InvalidSettings},
      {"no default results", runtime(set("searchDefaultResults", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"combined query rate 21", runtime(set("combinedQueryRateLimit", JsonValue(21))),
       SettingsErrorKind::InvalidSettings},
      {"browse limit 0", runtime(set("remoteBrowseMaxResults", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"client rule without pattern",
       runtime(set("clientBlockRules",
                   JsonValue(JsonValue::Array{object({{"enabled", JsonValue(true)},
                                                      {"pattern", JsonValue("")},
                                                      {"matchMode", JsonValue("exact")},
                                                      {"rejectionMessage", JsonValue("")},
                                                      {"comment", JsonValue("")}})}))),
       SettingsErrorKind::InvalidSettings},
      {"retention 0 days", runtime(set("retentionDays", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"update endpoint over http",
       runtime(set("updateCheckEndpoint", JsonValue("http://updates.example/api/v1/check"))),
       SettingsErrorKind::InvalidSettings},
      {"channel log retention 0", runtime(set("channelLogRetentionDays", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"password minimum 0", runtime(set("passwordMinimumLength", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"private messages of 0 bytes", runtime(set("privateMessageByteLimit", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"transfer request count 0", runtime(set("transferRequestCount", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"share cap 0", runtime(set("shareServerTotalCap", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"force-enter rule without levels",
       runtime(set("forceEnter",
                   object({{"enabled", JsonValue(true)},
                           {"confinementEnabled", JsonValue(true)},
                           {"excludeFromMembershipGate", JsonValue(false)},
                           {"rules", JsonValue(JsonValue::Array{
                                         object({{"channelName", JsonValue("#a")},
                                                 {"levels", JsonValue(JsonValue::Array{})}})})}}))),
       SettingsErrorKind::InvalidSettings},
      {"chat flood mute 0", runtime(set("chatFloodMuteMinutes", JsonValue(0))),
       SettingsErrorKind::InvalidSettings},
      {"remote admin hash of older parameters",
       runtime(set("remoteAdminPasswordHash", JsonValue(kOlderHash))),
       SettingsErrorKind::InvalidSettings},
  };
  for (const Case& c : cases) {
    // A fresh set of sections for each case keeps one change from reaching the next, so every
    // refusal has a single cause.
    StoredRuntime stored;
    c.change(stored);
    const Normalized normalized = normalize(stored);
    ASSERT_FALSE(normalized.result.has_value()) << c.name;
    EXPECT_EQ(normalized.result.error().kind, c.kind) << c.name;
    // A refused load must be silent; the diagnostic lines are for values that were replaced in a
    // load that went through.
    EXPECT_TRUE(normalized.lines.empty()) << c.name;
  }
}

TEST(RuntimeSettingsNormalization, ServerIdForms) {
  const ServerId expected{0x6f, 0x1c, 0x8a, 0x52, 0x93, 0xd4, 0x4e, 0x7b,
                          0xa0, 0xc5, 0x2b, 0x7d, 0x9e, 0x4f, 0x1a, 0x36};
  // Four spellings give the same sixteen bytes: hyphenated, 32 bare digits, hyphenated in braces,
  // and hyphenated after a URN prefix. Upper and lower case are both accepted, in the digits and
  // in the prefix.
  for (const std::string_view text :
       {"6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a36", "6F1C8A5293D44E7BA0C52B7D9E4F1A36",
        "{6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a36}", "URN:uuid:6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a36"}) {
    EXPECT_EQ(parse_server_id(text), expected) << text;
  }
  // Refused are the empty text, the nil id, a hyphen one place too late, a last digit g that is
  // not hexadecimal, braces around bare digits, and a leading space. The misplaced hyphen leaves
  // the length at 36, so a check of the length alone would let it through.
  for (const std::string_view text :
       {"", "00000000000000000000000000000000", "6f1c8a52-93d4-4e7b-a0c52-b7d9e4f1a36",
        "6f1c8a5293d44e7ba0c52b7d9e4f1a3g", "{6f1c8a5293d44e7ba0c52b7d9e4f1a36}",
        " 6f1c8a52-93d4-4e7b-a0c5-2b7d9e4f1a36"}) {
    EXPECT_EQ(parse_server_id(text), std::nullopt) << text;
  }
}

TEST(RuntimeSettingsNormalization, StoredValuesReachTheRecord) {
  StoredRuntime stored;
  // The same port appears twice, but with an IPv4 and an IPv6 address, so the two endpoints are
  // distinct; a repeated pair of address and port is refused.
  stored.listeners.json_text = R"({"endpoints":[{"address":"0.0.0.0","port":8888},)"
                               R"({"address":"::","port":8888}]})";
  const Normalized normalized = normalize(stored);
  ASSERT_TRUE(normalized.result.has_value()) << error_debug(normalized.result.error());
  EXPECT_TRUE(normalized.lines.empty());
  const OpenNapSettings& settings = *normalized.result;
  // The record takes the revision shared by listeners and runtime, which is 3, and not the 1 of
  // the identity section.
  EXPECT_EQ(settings.revision, 3U);
  EXPECT_EQ(settings.server_id, parse_server_id(kServerId));
  const OpenNapRuntimeSettings& s = settings.runtime;
  ASSERT_EQ(s.endpoints.size(), 2U);
  EXPECT_TRUE(s.endpoints[1].address.is_v6());
  EXPECT_TRUE(s.extra_endpoints.empty());
  EXPECT_EQ(s.max_sessions, 100U);
  EXPECT_EQ(s.max_payload, 8192U);
  // The pair holds whole seconds and the remaining nanoseconds: 30 s is {30, 0}, and 1500 ms in
  // the cases below is {1, 500'000'000}.
  EXPECT_EQ(s.login_timeout, (SettingsDuration{30, 0}));
  EXPECT_EQ(s.server_fqdn, "a.example");
  EXPECT_EQ(s.unregistered_level, UserLevel::User);
  EXPECT_EQ(s.force_invite_command, "招待");
  EXPECT_EQ(s.consent, default_consent_settings(ProtocolLanguage::Japanese));
  EXPECT_EQ(s.blocked_transfer_ports, (std::vector<std::uint16_t>{6699, 7743}));
  EXPECT_EQ(s.trap_ports, (std::vector<std::uint16_t>{8888, 8875, 7743}));
  EXPECT_EQ(s.side, SideSettings{});

  struct Case {
    const char* name;
    Edit edit;
    std::function<void(const OpenNapRuntimeSettings&)> check;
  };
  // These values are accepted or adjusted without a diagnostic line. Some are rewritten: a display
  // name with a quote becomes empty, a space in it becomes an underscore, report port 0 becomes
  // 1228 and announcement revision 0 becomes 1. The server name follows a looser rule and keeps
  // its quote.
  const Case cases[] = {
      {"login timeout with milliseconds", set("loginTimeoutMillis", JsonValue(1500)),
       [](const auto& r) { EXPECT_EQ(r.login_timeout, (SettingsDuration{1, 500'000'000})); }},
      {"1092 logins a second",
       [](JsonValue::Object& d) {
         // The record stores logins per minute, so the value is multiplied by 60: 1092 gives
         // 65520, which still fits in 16 bits. The next case, 1093, would give 65580 and is capped
         // at 65535.
         d.insert_or_assign("maxNewLoginsPerSecond", JsonValue(1092));
         // Must lose to the limit per second; if it were used, the record would hold 5 and not
         // 65520.
         d.insert_or_assign("maxNewLoginsPerMinute", JsonValue(5));
       },
       [](const auto& r) { EXPECT_EQ(r.new_logins_per_minute, 65520); }},
      {"1093 logins a second", set("maxNewLoginsPerSecond", JsonValue(1093)),
       [](const auto& r) { EXPECT_EQ(r.new_logins_per_minute, 65535); }},
      {"logins a minute", set("maxNewLoginsPerMinute", JsonValue(77)),
       [](const auto& r) { EXPECT_EQ(r.new_logins_per_minute, 77); }},
      {"the largest limits",
       [](JsonValue::Object& d) {
         // The largest accepted values, each one below a number that refuses the load in the table
         // of refusals.
         d.insert_or_assign("maxConnectionsPerIp", JsonValue(256));
         d.insert_or_assign("maxIgnoreListEntries", JsonValue(256));
         d.insert_or_assign("maxHotlistEntries", JsonValue(256));
         d.insert_or_assign("consoleSpeed", JsonValue(10));
         d.insert_or_assign("combinedQueryRateLimit", JsonValue(20));
       },
       [](const auto& r) {
         EXPECT_EQ(r.max_connections_per_ip, 256);
         EXPECT_EQ(r.console_speed, 10);
         EXPECT_EQ(r.combined_query_rate_limit, 20U);
       }},
      {"a display name the rule refuses", set("displayName", JsonValue("a\"b")),
       [](const auto& r) { EXPECT_EQ(r.display_name, ""); }},
      {"a display name with a space", set("displayName", JsonValue("my hub")),
       [](const auto& r) { EXPECT_EQ(r.display_name, "my_hub"); }},
      {"a server name with a quote", set("serverFqdn", JsonValue("a\"example")),
       [](const auto& r) { EXPECT_EQ(r.server_fqdn, "a\"example"); }},
      {"report port 0", set("extendedReportPort", JsonValue(0)),
       [](const auto& r) { EXPECT_EQ(r.extended_report_port, 1228); }},
      {"announcement revision 0", set("announcementRevision", JsonValue(0)),
       [](const auto& r) { EXPECT_EQ(r.announcement_revision, 1U); }},
      {"sharing not allowed", set("allowShare", JsonValue(false)),
       [](const auto& r) { EXPECT_TRUE(r.share_search_paused); }},
      {"block method ban", set("transferRequestBlockMethod", JsonValue("ban")),
       [](const auto& r) {
         // The stored word "ban" is read as the Block method, with no line logged.
         EXPECT_EQ(r.transfer_request_block_method, TransferRequestBlockMethod::Block);
       }},
      {"invite alias before the command",
       [](JsonValue::Object& d) {
         // Three keys can supply the command, and the single alias wins over both the alias list
         // and the command itself. An alias list that is present but empty still counts, and gives
         // an empty command instead of the Japanese word the unedited document yields.
         d.insert_or_assign("inviteAlias", JsonValue("join"));
         d.insert_or_assign("inviteAliases", JsonValue(JsonValue::Array{JsonValue("other")}));
         // As the effective command "Kick" refuses the load, so this case also shows that a value
         // overridden by the alias does not do so.
         d.insert_or_assign("forceInviteCommand", JsonValue("kick"));
       },
       [](const auto& r) { EXPECT_EQ(r.force_invite_command, "join"); }},
      {"an empty alias list", set("inviteAliases", JsonValue(JsonValue::Array{})),
       [](const auto& r) { EXPECT_EQ(r.force_invite_command, ""); }},
      {"the command", set("forceInviteCommand", JsonValue("pull")),
       [](const auto& r) { EXPECT_EQ(r.force_invite_command, "pull"); }},
      {"English", set("protocolLocale", JsonValue("en")),
       [](const auto& r) {
         // Only the locale is edited, yet two fields change: the command is empty, where the
         // Japanese document gives a word, and the consent text is the English one.
         EXPECT_EQ(r.force_invite_command, "");
         EXPECT_EQ(r.consent.accept_phrase, "I agree");
       }},
      {"a public external address", set("local2globalExternalAddress", JsonValue("100.64.0.1")),
       [](const auto& r) {
         EXPECT_EQ(r.local2global_external_address, (Ipv4Octets{100, 64, 0, 1}));
       }},
      {"current hashes",
       [](JsonValue::Object& d) {
         d.insert_or_assign("commonPassword",
                            object({{"mode", JsonValue("required")},
                                    {"password_hash", JsonValue(kCurrentHash)}}));
         d.insert_or_assign("remoteAdminPasswordHash", JsonValue(kCurrentHash));
       },
       [](const auto& r) {
         EXPECT_EQ(r.common_password, kCurrentHash);
         // The edit does not set the retained hash; a required common password fills that field
         // too.
         EXPECT_EQ(r.retained_common_password_hash, kCurrentHash);
         EXPECT_EQ(r.remote_admin_password_hash, kCurrentHash);
       }},
      {"limits at their edges",
       [](JsonValue::Object& d) {
         // The lowest accepted values for the push interval and the ban timeout: 14 and 59 are
         // replaced with a line in the test of degraded values.
         d.insert_or_assign("statsPushSecs", JsonValue(15));
         d.insert_or_assign("defaultBanTimeoutSecs", JsonValue(60));
         d.insert_or_assign("tcpKeepalive", object({{"timeSecs", JsonValue(32767)},
                                                    {"intervalSecs", JsonValue(1)}}));
       },
       [](const auto& r) {
         EXPECT_EQ(r.stats_push_secs, 15U);
         EXPECT_EQ(r.default_ban_timeout_secs, 60U);
         EXPECT_EQ(r.tcp_keepalive.time_secs, 32767U);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loader also fails the case if a diagnostic line appears, so each of these adjustments
    // has to be silent.
    c.check(loads(StoredRuntime(c.edit)));
  }
}

// A stored document that leaves an optional key out (one an import or an older file
// wrote) reads as the document's table says: the per-owner result cap as 1000 and the
// search rate as 6 a minute, their base values; every other optional key as null, none.
// A value given still counts, and null always means none.
TEST(RuntimeSettingsNormalization, EveryOptionalKeyLeftOutReadsAsItsBaseValue) {
  struct Case {
    const char* key;
    JsonValue base;  // what the key reads as when it is left out
    JsonValue value; // a usable value of another kind, which must reach the record
  };
  // Only the result cap and the query rate have a base value that is not null. For the other keys,
  // leaving the key out and storing null must give equal records.
  const Case cases[] = {
      {"maxNewLoginsPerSecond", JsonValue(), JsonValue(20)},
      {"retainedCommonPasswordHash", JsonValue(), JsonValue(kCurrentHash)},
      {"forceInviteCommand", JsonValue(), JsonValue("勧誘")},
      {"inviteAlias", JsonValue(), JsonValue("inv")},
      {"searchOwnerResultCap", JsonValue(1000), JsonValue(50)},
      {"combinedQueryRateLimit", JsonValue(6), JsonValue(12)},
      {"browseMaxResults", JsonValue(), JsonValue(300)},
      {"remoteBrowseMaxResults", JsonValue(), JsonValue(200)},
      {"sharePerUserCap", JsonValue(), JsonValue(5000)},
      {"shareServerTotalCap", JsonValue(), JsonValue(2'000'000)},
      {"local2globalExternalAddress", JsonValue(), JsonValue("203.0.113.9")},
      {"remoteAdminPasswordHash", JsonValue(), JsonValue(kCurrentHash)},
      {"minShareBanFiles", JsonValue(), JsonValue(10)},
      {"minShareBanBytes", JsonValue(), JsonValue(10'485'760)},
      {"minShareLeechFiles", JsonValue(), JsonValue(5)},
      {"minShareLeechBytes", JsonValue(), JsonValue(1'048'576)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    // Three loads are compared for each key: the key erased, the key set to its base value, and
    // the key set to a usable value. Whole records are compared, so a side effect on another field
    // would show as well.
    const OpenNapRuntimeSettings left_out =
        loads(StoredRuntime([&key](JsonValue::Object& d) { d.erase(key); }));
    const OpenNapRuntimeSettings base = loads(StoredRuntime(set(key, c.base)));
    const OpenNapRuntimeSettings given = loads(StoredRuntime(set(key, c.value)));
    EXPECT_EQ(left_out, base);
    // Guards the comparison above: if the key were ignored altogether, the first two records would
    // be equal for the wrong reason.
    EXPECT_NE(given, base);
    // For the two keys with a base number, null must differ from leaving the key out. For the rest
    // the base is null already, and the check would compare a record with itself.
    if (!c.base.is_null()) {
      EXPECT_NE(loads(StoredRuntime(set(key, JsonValue()))), base) << "null is none";
    }
  }
  // What the searches go by: left out, the base values; null, no rate limit (0) and no
  // cap per owner.
  const auto limits_of = [](const Edit& edit) {
    return runtime_limits_from_settings(loads(StoredRuntime(edit)));
  };
  const RuntimeLimits left_out = limits_of([](JsonValue::Object& d) {
    d.erase("combinedQueryRateLimit");
    d.erase("searchOwnerResultCap");
  });
  EXPECT_EQ(left_out.combined_query_rate_limit, 6U);
  EXPECT_EQ(left_out.owner_result_cap, 1000U);
  const RuntimeLimits off = limits_of([](JsonValue::Object& d) {
    d.insert_or_assign("combinedQueryRateLimit", JsonValue());
    d.insert_or_assign("searchOwnerResultCap", JsonValue());
  });
  // Null ends up differently in the two limits: the rate becomes the number 0, while the cap
  // becomes an empty optional. Code that reads them has to test each in its own way.
  EXPECT_EQ(off.combined_query_rate_limit, 0U);
  EXPECT_EQ(off.owner_result_cap, std::nullopt);
}

// Here the load succeeds although a value is unusable: the value is replaced and exactly one line
// names the problem. This is the milder treatment, in contrast to the values that refuse the whole
// load, so moving a key from one group to the other changes whether the settings load at all.
TEST(RuntimeSettingsNormalization, EachDegradedValueIsReplacedWithItsLine) {
  struct Case {
    const char* name;
    Edit edit;
    // Written without the line break that the sink receives; the comparison below adds it.
    std::string line;
    std::function<void(const OpenNapRuntimeSettings&)> check;
  };
  // Ranges are tried on both sides where two limits matter: a push interval of 14 or 301 s becomes
  // 60, and a ban timeout of 59 or 2147483648 s becomes 2,678,400 s, which is 31 days. The latter
  // is one more than a signed 32-bit integer can hold. The probe, hash proof and compression lines
  // also name the field that was replaced.
  const Case cases[] = {
      {"unregistered level Moderator", set("unregisteredLevel", JsonValue(2)),
       "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.unregistered_level, UserLevel::User); }},
      {"unregistered level -1", set("unregisteredLevel", JsonValue(-1)),
       "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.unregistered_level, UserLevel::User); }},
      {"private external address", set("local2globalExternalAddress", JsonValue("192.168.1.10")),
       "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings",
       [](const auto& r) { EXPECT_EQ(r.local2global_external_address, std::nullopt); }},
      {"unspecified external address",
       [](JsonValue::Object& d) {
         d.insert_or_assign("local2globalExternalAddress", JsonValue("0.0.0.0"));
         // Stored next to the bad address to show that only the address is dropped and this flag
         // survives.
         d.insert_or_assign("local2globalModeratorOnly", JsonValue(true));
       },
       "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings",
       [](const auto& r) {
         EXPECT_EQ(r.local2global_external_address, std::nullopt);
         EXPECT_TRUE(r.local2global_moderator_only);
       }},
      {"consent on with a blank body",
       set("consent", object({{"enabled", JsonValue(true)}, {"body", JsonValue("  ")}})),
       "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings",
       [](const auto& r) {
         // The consent settings are replaced as a whole by the defaults of the document's
         // language, not just the blank body.
         EXPECT_EQ(r.consent, default_consent_settings(ProtocolLanguage::Japanese));
       }},
      {"announcement every 0 days",
       [](JsonValue::Object& d) {
         // The one bad value. The keys after it are usable on their own and are set away from
         // their defaults, so the checks can tell which of them are reset along with it.
         d.insert_or_assign("announcementIntervalDays", JsonValue(0));
         d.insert_or_assign("announcementEnabled", JsonValue(true));
         d.insert_or_assign("announcementMaxDeliveries", JsonValue(4));
         d.insert_or_assign("announcementSender", JsonValue("News"));
         d.insert_or_assign("announcementBody", JsonValue("kept"));
       },
       "OPENNAP_ANNOUNCEMENT_DEGRADED error_id=invalid-stored-settings",
       [](const auto& r) {
         // A bad interval resets the group: announcements are switched off, the interval becomes
         // 6, deliveries fall from 4 to 1 and the sender News is replaced. The body alone is kept,
         // so the text an operator wrote is not lost.
         EXPECT_FALSE(r.announcement_enabled);
         EXPECT_EQ(r.announcement_interval_days, 6);
         EXPECT_EQ(r.announcement_max_deliveries, 1U);
         EXPECT_EQ(r.announcement_sender, "Announcement");
         EXPECT_EQ(r.announcement_body, "kept");
       }},
      {"role labels with equal keys",
       set("roleDisplayNames",
           JsonValue(JsonValue::Array{JsonValue("Leech"), JsonValue("User"), JsonValue("Mod"),
                                      JsonValue("Admin"), JsonValue("admin"), JsonValue("Con")})),
       "OPENNAP_ROLE_LABELS_DEGRADED error_id=invalid-stored-settings",
       [](const auto& r) {
         // "Admin" and "admin" have the same key. All six labels return to the defaults, including
         // "Mod" and "Con", which clash with nothing.
         EXPECT_EQ(r.role_display_names,
                   RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels));
       }},
      {"statistics push every 14 s", set("statsPushSecs", JsonValue(14)),
       "KESTRUM_SETTINGS_DEGRADED error_id=stats-push-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.stats_push_secs, 60U); }},
      {"statistics push every 301 s", set("statsPushSecs", JsonValue(301)),
       "KESTRUM_SETTINGS_DEGRADED error_id=stats-push-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.stats_push_secs, 60U); }},
      {"keepalive time 0",
       set("tcpKeepalive", object({{"timeSecs", JsonValue(0)}, {"intervalSecs", JsonValue(5)}})),
       "KESTRUM_SETTINGS_DEGRADED error_id=tcp-keepalive-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.tcp_keepalive, TcpKeepaliveSettings{}); }},
      {"payload limit 0", set("clientPayloadLimits", object({{"defaultMaxPayload", JsonValue(0)}})),
       "KESTRUM_SETTINGS_DEGRADED error_id=client-payload-limits-invalid",
       [](const auto& r) { EXPECT_EQ(r.client_payload_limits, ClientPayloadLimitSettings{}); }},
      {"liveness probe 10001 ms",
       set("serverLivenessProbe", object({{"replyTimeoutMs", JsonValue(10001)}})),
       "KESTRUM_SETTINGS_DEGRADED error_id=server-liveness-probe-invalid field=replyTimeoutMs",
       [](const auto& r) { EXPECT_EQ(r.server_liveness_probe.reply_timeout_ms, 5000U); }},
      {"hash proof 0 s", set("xkpHashProof", object({{"replyTimeoutSecs", JsonValue(0)}})),
       "KESTRUM_SETTINGS_DEGRADED error_id=xkp-hash-proof-invalid field=replyTimeoutSecs",
       [](const auto& r) { EXPECT_EQ(r.xkp_hash_proof.reply_timeout_secs, 30U); }},
      {"compression from 0 bytes", set("xkpCompression", object({{"minBytes", JsonValue(0)}})),
       "KESTRUM_SETTINGS_DEGRADED error_id=xkp-compression-invalid field=minBytes",
       [](const auto& r) { EXPECT_EQ(r.xkp_compression.min_bytes, 512U); }},
      {"ban timeout 59 s", set("defaultBanTimeoutSecs", JsonValue(59)),
       "KESTRUM_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.default_ban_timeout_secs, 2'678'400U); }},
      {"ban timeout 2^31 s", set("defaultBanTimeoutSecs", JsonValue(2147483648LL)),
       "KESTRUM_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range",
       [](const auto& r) { EXPECT_EQ(r.default_ban_timeout_secs, 2'678'400U); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Normalized normalized = normalize(StoredRuntime(c.edit));
    ASSERT_TRUE(normalized.result.has_value()) << error_debug(normalized.result.error());
    // Comparing the whole list, and not searching it, also catches a second line for the same
    // value.
    EXPECT_EQ(normalized.lines, std::vector<std::string>{c.line + "\n"});
    c.check(normalized.result->runtime);
  }
}

// The stored rows as they are, to show that a load changes none of them.
std::vector<std::string> stored_rows(testing::AccountDatabase& db) {
  std::vector<std::string> rows;
  // The order by section makes two snapshots comparable line by line. The columns for time and
  // author are included so that a rewrite with the same content would still show.
  Statement statement = db.prepare("SELECT section, revision, json_value, updated_at, updated_by "
                                   "FROM app_settings ORDER BY section");
  while (statement.step().value()) {
    std::string row;
    for (int column = 0; column < 5; ++column) {
      // Column 1 is the revision, the only integer among the five; the others are read as text.
      row += column == 1 ? std::to_string(statement.read_int64(1).value())
                         : statement.read_text(column).value();
      row += '|';
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(RuntimeSettingsNormalization, DegradedValuesAreRepairedInMemoryOnlyInTheirOrder) {
  testing::AccountDatabase db;
  // Six values are broken at once, in an order that differs from the expected lines: the ban
  // timeout is set first but reported last. The order of the lines thus comes from the
  // normalization and not from this edit.
  const StoredRuntime stored([](JsonValue::Object& d) {
    d.insert_or_assign("defaultBanTimeoutSecs", JsonValue(1));
    d.insert_or_assign("statsPushSecs", JsonValue(1));
    // Six equal labels clash with one another many times over, yet only one line is expected for
    // them.
    d.insert_or_assign("roleDisplayNames",
                       JsonValue(JsonValue::Array(6, JsonValue("same"))));
    d.insert_or_assign("unregisteredLevel", JsonValue(5));
    d.insert_or_assign("xkpCompression", object({{"minBytes", JsonValue(0)}}));
    d.insert_or_assign("local2globalExternalAddress", JsonValue("10.1.2.3"));
  });
  ServerId id = parse_server_id(kServerId).value();
  ASSERT_TRUE(save_settings_families(db.connection(), id,
                                     {stored.listeners.json_text, stored.runtime.json_text})
                  .has_value());
  // Taken after the save and before the load, so any difference at the end can only come from
  // loading.
  const std::vector<std::string> before = stored_rows(db);

  const auto read = [&db](std::string_view section) {
    return read_settings_section(db.connection(), section).value().value();
  };
  std::vector<std::string> lines;
  std::expected<OpenNapSettings, OpenNapSettingsError> loaded;
  {
    // The inner block removes the sink before the checks start. The sections are read inside it,
    // so a line written while reading would be caught as well.
    ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    loaded = normalize_runtime_document(read(kListenersSection), read(kRuntimeSection),
                                        read(kIdentitySection));
  }
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  // Saving into the empty database gives the sections revision 1; the 3 held by the helper's
  // sections is not passed to the save.
  EXPECT_EQ(loaded->revision, 1U);
  EXPECT_EQ(loaded->server_id, id);
  // The order is part of the contract: level, external address, role labels, push interval,
  // compression, ban timeout. A new check inserted between existing ones, or a reordering of them,
  // shows up here.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range\n",
                       "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings\n",
                       "OPENNAP_ROLE_LABELS_DEGRADED error_id=invalid-stored-settings\n",
                       "KESTRUM_SETTINGS_DEGRADED error_id=stats-push-out-of-range\n",
                       "KESTRUM_SETTINGS_DEGRADED error_id=xkp-compression-invalid field=minBytes\n",
                       "KESTRUM_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range\n",
                   }));
  // The replaced values exist in the returned record only. The rows still hold the broken ones, so
  // the next load meets them again and repeats the lines.
  EXPECT_EQ(stored_rows(db), before);
}

} // namespace
} // namespace kestrum
