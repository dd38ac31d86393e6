#include "settings/open_nap_settings_load.hpp"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "server/settings/open_nap_settings_test_support.hpp"

namespace kestrum::testing {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;

std::optional<SettingsErrorKind>
error_kind(const std::expected<OpenNapSettings, OpenNapSettingsError>& result) {
  return result ? std::nullopt : std::optional<SettingsErrorKind>(result.error().kind);
}

std::optional<SettingsErrorKind>
error_kind(const std::expected<std::optional<OpenNapSettings>, OpenNapSettingsError>& result) {
  return result ? std::nullopt : std::optional<SettingsErrorKind>(result.error().kind);
}

TEST(OpenNapSettingsLoad, AnEmptyDatabaseIsInitialisedOnceAtRevisionOne) {
  AccountDatabase db;
  CapturedLines captured;
  EXPECT_EQ(error_kind(load_open_nap_settings(db.database())),
            SettingsErrorKind::SettingsNotInitialized);
  const auto read_only = load_open_nap_settings_if_initialized(db.database());
  ASSERT_TRUE(read_only.has_value());
  EXPECT_FALSE(read_only->has_value());
  EXPECT_EQ(open_nap_rows(db), OpenNapRows{});

  const OpenNapSettings initialized = initialize_settings(db);
  EXPECT_EQ(initialized.revision, 1U);
  EXPECT_EQ(initialized.runtime.server_fqdn, "kestrum.example");
  ASSERT_EQ(initialized.runtime.endpoints.size(), 1U);
  EXPECT_EQ(ip_address_text(initialized.runtime.endpoints[0].address), "0.0.0.0");
  EXPECT_EQ(initialized.runtime.endpoints[0].port, 8888);
  EXPECT_TRUE(
      std::regex_match(initialized.runtime.console_username, std::regex("Console-[0-9a-f]{8}")));
  EXPECT_EQ(initialized.runtime.side, SideSettings{});

  const OpenNapRows rows = open_nap_rows(db);
  for (const auto& row : rows) {
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->revision, 1);
    EXPECT_EQ(row->updated_by, "system-bootstrap");
  }
  EXPECT_TRUE(std::regex_match(
      rows[2]->json_value,
      std::regex(
          R"(\{"serverId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
      << rows[2]->json_value;
  EXPECT_EQ(rows[0]->json_value, R"({"endpoints":[{"address":"0.0.0.0","port":8888}]})");

  // What was stored loads back as the same record, by every load, and a second
  // initialising load creates nothing.
  EXPECT_EQ(load_open_nap_settings(db.database()), initialized);
  EXPECT_EQ(load_or_initialize_open_nap_settings(db.database(), "other.example"), initialized);
  EXPECT_EQ(load_open_nap_settings_if_initialized(db.database()), initialized);
  EXPECT_EQ(open_nap_rows(db), rows);
  EXPECT_TRUE(captured.lines.empty());

  // A second database gets a server id of its own.
  AccountDatabase other;
  EXPECT_NE(initialize_settings(other).server_id, initialized.server_id);
}

TEST(OpenNapSettingsLoad, PartlyStoredSectionsAreRefusedWithoutWriting) {
  struct Case {
    const char* name;
    std::vector<std::string_view> removed;
  };
  const Case cases[] = {
      {"only the identity", {kListenersSection, kRuntimeSection}},
      {"only the listeners", {kRuntimeSection, kIdentitySection}},
      {"no identity", {kIdentitySection}},
      {"no listeners", {kListenersSection}},
      {"no runtime", {kRuntimeSection}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    initialize_settings(db);
    for (std::string_view section : c.removed) {
      Statement statement = db.prepare("DELETE FROM app_settings WHERE section = ?1");
      ASSERT_TRUE(statement.bind_all(section).has_value());
      ASSERT_TRUE(statement.run().has_value());
    }
    const OpenNapRows before = open_nap_rows(db);
    EXPECT_EQ(error_kind(load_or_initialize_open_nap_settings(db.database(), "a.example")),
              SettingsErrorKind::InvalidStoredSettings);
    EXPECT_EQ(error_kind(load_open_nap_settings_if_initialized(db.database())),
              SettingsErrorKind::InvalidStoredSettings);
    // The plain load stops at the first missing section.
    EXPECT_EQ(error_kind(load_open_nap_settings(db.database())),
              SettingsErrorKind::SettingsNotInitialized);
    EXPECT_EQ(open_nap_rows(db), before);
  }
}

TEST(OpenNapSettingsLoad, StoredStateThatCannotBeTrustedFailsEveryLoad) {
  struct Case {
    const char* name;
    std::function<void(AccountDatabase&)> damage;
    SettingsErrorKind expected;
  };
  const Case cases[] = {
      {"listener revision 3, runtime revision 4",
       [](AccountDatabase& db) {
         testing::set_stored_revision(db, kListenersSection, 3);
         testing::set_stored_revision(db, kRuntimeSection, 4);
       },
       SettingsErrorKind::InvalidStoredSettings},
      {"identity revision 2",
       [](AccountDatabase& db) { testing::set_stored_revision(db, kIdentitySection, 2); },
       SettingsErrorKind::InvalidStoredSettings},
      {"runtime revision 0",
       [](AccountDatabase& db) {
         testing::set_stored_revision(db, kListenersSection, 0);
         testing::set_stored_revision(db, kRuntimeSection, 0);
       },
       SettingsErrorKind::InvalidStoredSettings},
      {"unreadable runtime document",
       [](AccountDatabase& db) { testing::set_stored_text(db, kRuntimeSection, "{"); },
       SettingsErrorKind::InvalidStoredSettings},
      {"nil server id",
       [](AccountDatabase& db) {
         testing::set_stored_text(db, kIdentitySection,
                                  R"({"serverId":"00000000-0000-0000-0000-000000000000"})");
       },
       SettingsErrorKind::InvalidStoredSettings},
      {"a value breaking a setter rule",
       [](AccountDatabase& db) {
         edit_stored_runtime(db, [](JsonValue::Object& d) {
           d.insert_or_assign("maxConnectionsPerIp", JsonValue(257));
         });
       },
       SettingsErrorKind::InvalidSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    initialize_settings(db);
    db.exec("PRAGMA ignore_check_constraints = ON");
    c.damage(db);
    const OpenNapRows before = open_nap_rows(db);
    EXPECT_EQ(error_kind(load_open_nap_settings(db.database())), c.expected);
    EXPECT_EQ(error_kind(load_or_initialize_open_nap_settings(db.database(), "a.example")),
              c.expected);
    EXPECT_EQ(error_kind(load_open_nap_settings_if_initialized(db.database())), c.expected);
    EXPECT_EQ(open_nap_rows(db), before);
  }
}

TEST(OpenNapSettingsLoad, DegradedValuesAreReplacedWithTheirLineAndNotWrittenBack) {
  struct Case {
    const char* name;
    std::string key;
    JsonValue value;
    std::string line;
    std::function<void(const OpenNapRuntimeSettings&)> check;
  };
  const Case cases[] = {
      {"unregistered level 2", "unregisteredLevel", JsonValue(2),
       "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range\n",
       [](const auto& r) { EXPECT_EQ(r.unregistered_level, UserLevel::User); }},
      {"unregistered level -1", "unregisteredLevel", JsonValue(-1),
       "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range\n",
       [](const auto& r) { EXPECT_EQ(r.unregistered_level, UserLevel::User); }},
      {"stats push every 5 s", "statsPushSecs", JsonValue(5),
       "KESTRUM_SETTINGS_DEGRADED error_id=stats-push-out-of-range\n",
       [](const auto& r) { EXPECT_EQ(r.stats_push_secs, 60U); }},
      {"ban timeout of 10 s", "defaultBanTimeoutSecs", JsonValue(10),
       "KESTRUM_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range\n",
       [](const auto& r) { EXPECT_EQ(r.default_ban_timeout_secs, 2'678'400U); }},
      {"private external address", "local2globalExternalAddress", JsonValue("192.168.1.2"),
       "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings\n",
       [](const auto& r) { EXPECT_FALSE(r.local2global_external_address.has_value()); }},
      {"keepalive of 0 s", "tcpKeepalive",
       JsonValue(JsonValue::Object{{"timeSecs", JsonValue(0)}, {"intervalSecs", JsonValue(10)}}),
       "KESTRUM_SETTINGS_DEGRADED error_id=tcp-keepalive-out-of-range\n",
       [](const auto& r) { EXPECT_EQ(r.tcp_keepalive, TcpKeepaliveSettings{}); }},
      {"consent on without a phrase", "consent",
       JsonValue(JsonValue::Object{{"enabled", JsonValue(true)}, {"acceptPhrase", JsonValue(" ")}}),
       "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings\n",
       [](const auto& r) { EXPECT_FALSE(r.consent.enabled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    initialize_settings(db);
    edit_stored_runtime(db, [&c](JsonValue::Object& d) { d.insert_or_assign(c.key, c.value); });
    const OpenNapRows before = open_nap_rows(db);
    for (int load = 0; load < 2; ++load) {
      CapturedLines captured;
      const auto loaded = load_open_nap_settings(db.database());
      ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
      c.check(loaded->runtime);
      // Not repaired in the database: the line recurs on the next load.
      EXPECT_EQ(captured.lines, std::vector<std::string>{c.line});
      EXPECT_EQ(open_nap_rows(db), before);
    }
  }
}

TEST(OpenNapSettingsLoad, WritingLoadsRepairTheStoredDocumentInPlace) {
  AccountDatabase db;
  initialize_settings(db);
  db.add_account(1, "guest");
  db.add_account(2, "visitor", /*present=*/false);
  edit_stored_runtime(db, [](JsonValue::Object& d) {
    d.insert_or_assign("announcementSenderKey", JsonValue("announcement"));
    d.insert_or_assign(
        "roleDisplayNames",
        JsonValue(JsonValue::Array{JsonValue("Leech"), JsonValue("Guest"), JsonValue("Moderator"),
                                   JsonValue("Admin"), JsonValue("Elite"), JsonValue("Console")}));
  });
  const std::optional<SectionRow> stored_text = stored_row(db, kRuntimeSection);
  ASSERT_TRUE(stored_text.has_value());
  const SectionRow& stored = *stored_text;

  // The read-only load repairs nothing and takes the labels as they are.
  CapturedLines read_only_lines;
  const auto viewed = load_open_nap_settings_if_initialized(db.database());
  ASSERT_TRUE(viewed.has_value() && viewed->has_value());
  EXPECT_EQ((*viewed)->runtime.role_display_names.labels[1], "Guest");
  EXPECT_EQ(stored_row(db, kRuntimeSection), stored);
  EXPECT_TRUE(read_only_lines.lines.empty());

  CapturedLines captured;
  const auto loaded = load_open_nap_settings(db.database());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  EXPECT_EQ(loaded->runtime.role_display_names,
            RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels));
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                                "OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision\n"});
  const std::optional<SectionRow> repaired_text = stored_row(db, kRuntimeSection);
  ASSERT_TRUE(repaired_text.has_value());
  const SectionRow& repaired = *repaired_text;
  EXPECT_EQ(repaired.revision, stored.revision);
  EXPECT_EQ(repaired.updated_at, stored.updated_at);
  EXPECT_EQ(repaired.updated_by, stored.updated_by);
  const auto document = JsonValue::from_json_text(repaired.json_value);
  ASSERT_TRUE(document.has_value());
  const JsonValue::Object& members = *document->if_object();
  EXPECT_FALSE(members.contains("announcementSenderKey"));
  EXPECT_EQ(members.at("roleDisplayNames").to_json_text(),
            R"(["Leech","User","Moderator","Admin","Elite","Console"])");

  // Once repaired, the next load is silent and loads the same record.
  CapturedLines again;
  EXPECT_EQ(load_open_nap_settings(db.database()), loaded);
  EXPECT_TRUE(again.lines.empty());
}

TEST(OpenNapSettingsLoad, SideSectionsJoinTheRecord) {
  AccountDatabase db;
  initialize_settings(db);
  testing::store_section(db, "multi_login", R"({"enabled":true})", 2);
  testing::store_section(db, "network_ipv6", R"({"listenIpv6":false})", 2);
  const auto loaded = load_open_nap_settings(db.database());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  EXPECT_TRUE(loaded->runtime.side.multi_login);
  EXPECT_FALSE(loaded->runtime.side.listen_ipv6);
  EXPECT_EQ(loaded->revision, 1U);
}

} // namespace
} // namespace kestrum::testing
