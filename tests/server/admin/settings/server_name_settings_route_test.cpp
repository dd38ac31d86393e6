// The server-name write over a real dynamic DNS link document and the default settings:
// the host check against the registration, the name rules, the order of the refusals
// and the primary host's update after the store.

#include "admin/settings/server_name_settings_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/settings/settings_families.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "json/json_text_writer.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/side_section_fixture.hpp"
#include "settings/open_nap_settings_apply.hpp"

namespace kestrum {
namespace {

using testing::SettingsCall;

constexpr std::string_view kNamePath = "/api/v1/admin/settings/server-name";

class ServerNameRouteTest : public testing::SettingsRouteFixture {
protected:
  ServerNameRouteTest() {
    link_ = std::make_shared<SkerrowLink>(db_.database(), std::make_shared<OfflineSkerrowTransport>(),
                                          SkerrowOrigins{}, io_.get_executor());
    services_.skerrow_link = link_;
  }

  // A registration whose hosts are `hosts` (the first primary unless `primary` says).
  void register_hosts(const std::vector<std::string>& hosts, std::string_view primary = "") {
    std::string listed;
    for (const std::string& host : hosts) {
      listed += fmt::format("{}{{\"fqdn\":\"{}\"}}", listed.empty() ? "" : ",", host);
    }
    const std::string sealed = seal_provider_text(db_.database(), "pw").value();
    store_section(db_, kSkerrowLinkSection,
                  fmt::format(R"({{"account":{{"email":"me@example.org","password":"{}"}},)"
                              R"("hosts":[{}],"primary":"{}"}})",
                              sealed, listed, primary.empty() ? hosts.front() : primary));
  }

  AdminResponse put(std::string server, std::string display, bool with_if_match = true) {
    std::string body = R"({"serverName":)";
    append_json_string(body, server);
    body += R"(,"displayName":)";
    append_json_string(body, display);
    body += "}";
    std::optional<std::string> if_match;
    if (with_if_match) {
      if_match = fmt::format("\"{}\"", stored_revision());
    }
    return call(server_name_settings_route(testing_state()),
                SettingsCall("PUT", std::string(kNamePath), std::move(body), std::move(if_match)));
  }

  SettingsRouteState testing_state() { return SettingsRouteState{&pool_}; }

  std::pair<std::string, std::string> stored_names() {
    const OpenNapSettings settings = load_open_nap_settings(db_.database()).value();
    return {settings.runtime.server_fqdn, settings.runtime.display_name};
  }

  std::optional<std::string> primary() { return SkerrowLink::load_state(db_.database()).value().primary; }

  std::shared_ptr<SkerrowLink> link_;
};

TEST(ServerNameHostCheck, ChoosesAmongTheRegistrationsHosts) {
  using Kind = ServerNameHostChoice::Kind;
  const std::vector<std::string> two{"a.example.org", "b.example.org"};
  const std::vector<std::string> none;
  const std::vector<std::string> spelled{"Mixed.Example.org"};
  struct Case {
    const char* name;
    const std::vector<std::string>& hosts;
    std::string_view primary;
    std::string_view requested;
    ServerNameHostChoice choice;
  };
  const std::vector<Case> cases{
      {"the primary", two, "a.example.org", "a.example.org", {Kind::Keep, {}}},
      {"the primary in capitals", two, "a.example.org", "A.EXAMPLE.ORG", {Kind::Keep, {}}},
      {"the second, blanks and capitals", two, "a.example.org", "  B.Example.ORG \t",
       {Kind::MovePrimary, "b.example.org"}},
      {"list spelling wins", spelled, "other.example.org", "mixed.example.org",
       {Kind::MovePrimary, "Mixed.Example.org"}},
      {"unknown", two, "a.example.org", "c.example.org", {Kind::Conflict, {}}},
      {"a prefix", two, "a.example.org", "a.example.or", {Kind::Conflict, {}}},
      {"a trailing dot", two, "a.example.org", "a.example.org.", {Kind::Conflict, {}}},
      {"no hosts", none, "a.example.org", "a.example.org", {Kind::Conflict, {}}},
      // Only ASCII letters fold: a non-ASCII byte must match exactly.
      {"non-ASCII", two, "a.example.org", "\xc3\x80.example.org", {Kind::Conflict, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_server_name_host(c.hosts, c.primary, c.requested), c.choice) << c.name;
  }
  EXPECT_EQ(server_name_conflict_body("a.example.org", two),
            R"({"error":"server_name_linked_to_skerrow","fqdn":"a.example.org",)"
            R"("hosts":["a.example.org","b.example.org"]})");
  EXPECT_EQ(server_name_conflict_body("a.example.org", none),
            R"({"error":"server_name_linked_to_skerrow","fqdn":"a.example.org","hosts":[]})");
}

TEST_F(ServerNameRouteTest, WithoutARegistrationAnyValidNameIsStored) {
  const AdminResponse answer = put("  chat.example.net ", "  my  server  ");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, fmt::format(R"({{"revision":{},"serverName":"chat.example.net",)"
                                     R"("displayName":"my__server","restartRequired":false}})",
                                     stored_revision()));
  EXPECT_EQ(stored_names(), (std::pair<std::string, std::string>("chat.example.net", "my__server")));
  EXPECT_FALSE(testing::stored_row(db_, kSkerrowLinkSection).has_value()); // link untouched
}

TEST_F(ServerNameRouteTest, ARegistrationChoosesTheHostAndMovesThePrimary) {
  register_hosts({"a.example.org", "b.example.org"});
  const auto link_row = testing::stored_row(db_, kSkerrowLinkSection);

  // The current primary: stored, the link document not written.
  AdminResponse answer = put("a.example.org", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(testing::stored_row(db_, kSkerrowLinkSection), link_row);

  // The second host in capitals with blanks: stored as sent, the primary as listed.
  answer = put("  B.EXAMPLE.ORG  ", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(stored_names().first, "B.EXAMPLE.ORG");
  EXPECT_EQ(primary(), "b.example.org");

  // An unknown name: 409 with the registration, nothing stored.
  const std::uint64_t revision = stored_revision();
  answer = put("c.example.org", "other");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"error":"server_name_linked_to_skerrow","fqdn":"b.example.org",)"
                         R"("hosts":["a.example.org","b.example.org"]})");
  EXPECT_EQ(stored_revision(), revision);
  EXPECT_EQ(stored_names().first, "B.EXAMPLE.ORG");

  // The host check comes before If-Match.
  EXPECT_EQ(put("c.example.org", "", false).status, 409);
  answer = put("a.example.org", "", false);
  EXPECT_EQ(answer.status, 428);
  EXPECT_EQ(answer.body, R"({"error":"if_match_required"})");
  EXPECT_EQ(primary(), "b.example.org");
}

TEST_F(ServerNameRouteTest, NameRulesRefuseWithTheFamilysCode) {
  const std::string at_limit(253, 'd');
  const std::string past_limit(254, 'd');
  struct Case {
    const char* name;
    std::string server;
    std::string display;
    unsigned status;
    std::string stored_display;
  };
  const std::vector<Case> cases{
      {"display trimmed, inner spaces", "s.example.net", "  a  b ", 200, "a__b"},
      {"display blank", "s.example.net", "   ", 200, ""},
      {"display of 253", "s.example.net", at_limit, 200, at_limit},
      {"display of 254", "s.example.net", past_limit, 422, {}},
      {"server empty", "  ", "", 422, {}},
      {"server with a quote", "s\"x.example.net", "", 422, {}},
      {"server with a tab inside", "s\tx.example.net", "", 422, {}},
      {"display with a quote", "s.example.net", "a\"b", 422, {}},
      {"display outside CP932", "s.example.net", "\xf0\x9f\x98\x80", 422, {}},
      {"server with a C1 control", "s\xc2\x85x.example.net", "", 422, {}},
  };
  for (const Case& c : cases) {
    const auto before = stored_names();
    const AdminResponse answer = put(c.server, c.display);
    ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(stored_names().second, c.stored_display) << c.name;
    } else {
      EXPECT_EQ(answer.body, R"({"error":"invalid_server_name_settings"})") << c.name;
      EXPECT_EQ(stored_names(), before) << c.name;
    }
  }
}

TEST_F(ServerNameRouteTest, TheFramesMustFitTheMaximumPayload) {
  OpenNapSettings settings = load_open_nap_settings(db_.database()).value();
  settings.runtime.max_payload = 64;
  ASSERT_TRUE(apply_open_nap_settings(*control_, settings.revision, settings, "test").has_value());
  const std::string long_name = std::string(70, 'n') + ".example";
  EXPECT_EQ(put(long_name, "").status, 422);
  EXPECT_EQ(put("short.example", long_name).status, 422);
  EXPECT_EQ(put("short.example", "").status, 200);
}

TEST_F(ServerNameRouteTest, AFailingPrimaryUpdateKeepsTheStoredNames) {
  register_hosts({"a.example.org", "b.example.org"});
  db_.exec("CREATE TRIGGER refuse_link BEFORE UPDATE ON app_settings WHEN OLD.section = 'skerrow' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::CapturedLines lines;
  const AdminResponse answer = put("b.example.org", "renamed");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"error":"server_name_settings_unavailable"})");
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "KESTRUM_SKERROW_PRIMARY_UNSAVED error=Storage\n");
  EXPECT_EQ(primary(), "a.example.org");
  const AdminResponse read = get(settings_family_router(testing_state()), std::string(kNamePath));
  ASSERT_EQ(read.status, 200);
  EXPECT_NE(read.body.find(R"("serverName":"b.example.org","displayName":"renamed")"),
            std::string::npos)
      << read.body;
}

TEST_F(ServerNameRouteTest, RefusalsBeforeTheWrite) {
  // An unreadable link document: 503 before anything is stored.
  store_section(db_, kSkerrowLinkSection, "{\"unknown\":1}");
  {
    testing::CapturedLines lines;
    const AdminResponse answer = put("s.example.net", "");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, R"({"error":"server_name_settings_unavailable"})");
  }
  // No administrator: 401 with an empty body, before the link is looked at.
  SettingsCall anonymous("PUT", std::string(kNamePath), "{}", "\"1\"");
  anonymous.admin.reset();
  AdminResponse answer = call(server_name_settings_route(testing_state()), anonymous);
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(answer.body.empty());
  // No link: 500 naming it.
  services_.skerrow_link.reset();
  answer = call(server_name_settings_route(testing_state()),
                SettingsCall("PUT", std::string(kNamePath), "{}", "\"1\""));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("SkerrowLink"), std::string::npos) << answer.body;
}

} // namespace
} // namespace kestrum
