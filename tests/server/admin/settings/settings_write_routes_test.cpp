// The plain settings writes over a live settings control: the pipeline's order on one
// route, each route's rules, and the effects that reach live state; the console page,
// whose revision is checked before its rules.

#include "admin/settings/settings_write_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "links/publish/console_publications.hpp"
#include "metrics/worker.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "settings/operator_notice.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kUpnpPage = "/api/v1/admin/settings/upnp";
constexpr std::string_view kConsolePage = "/api/v1/admin/settings/console";

class SettingsWriteRoutesTest : public testing::SettingsRouteFixture {
protected:
  // Members are initialised before this body runs, so notices_ and worker_io_ can be used here
  // although they are declared further down. If the worker does not start, metric_worker is left
  // as the base fixture set it.
  SettingsWriteRoutesTest() {
    services_.operator_notices = notices_;
    auto worker = start_metric_worker(worker_io_.get_executor(), pool_, db_.database(), 1);
    if (worker) {
      services_.metric_worker = std::make_shared<const MetricWorkerHandle>(std::move(*worker));
    }
  }

  // The worker's handle goes before the context it was started on.
  ~SettingsWriteRoutesTest() override { services_.metric_worker = nullptr; }

  AdminResponse put(std::string_view path, std::string body, std::optional<std::string> if_match) {
    return call(router_, testing::SettingsCall{"PUT", std::string(path), std::move(body),
                                               std::move(if_match)});
  }
  // Reads the revision at the moment of the call, so a row of saves in one test keeps matching
  // although each accepted save moves the revision on.
  AdminResponse put_current(std::string_view page, std::string body) {
    return put("/api/v1/admin/settings/" + std::string(page), std::move(body),
               std::to_string(stored_revision()));
  }

  // Sets both sections to one number, so neither row is left behind at another revision when a
  // test picks its own.
  void set_stored_revision(std::uint64_t revision) {
    db_.exec("UPDATE app_settings SET revision = " + std::to_string(revision) +
             " WHERE section IN ('open_nap_listeners', 'open_nap_runtime')");
  }

  // Revision, updater and document in one string: one comparison covers all three, and a prefix
  // such as "18 loopback-admin " checks the first two alone. The order of the columns is therefore
  // part of what the tests rely on.
  std::string stored_row() {
    return testing::text(db_, "SELECT revision || ' ' || updated_by || ' ' || json_value FROM "
                              "app_settings WHERE section = 'open_nap_runtime'");
  }

  // The stored revision, updater, console name and console speed.
  std::string console_row() {
    return testing::text(db_, "SELECT revision || ' ' || updated_by || ' ' || "
                              "json_extract(json_value, '$.consoleUsername') || ' ' || "
                              "json_extract(json_value, '$.consoleSpeed') FROM app_settings "
                              "WHERE section = 'open_nap_runtime'");
  }

  std::shared_ptr<OperatorNoticeSettings> notices_ = std::make_shared<OperatorNoticeSettings>(true);
  // Destroyed before the base fixture's services_, which holds the worker's handle. That is why
  // the destructor has to drop the handle itself.
  boost::asio::io_context worker_io_; // never run: only the worker's retention cell is used
  // Keeps a pointer to pool_, which belongs to the base fixture and so outlives this router.
  AdminRouter router_ = settings_write_routes(SettingsRouteState{&pool_});
};

TEST_F(SettingsWriteRoutesTest, ThePipelineRefusesInItsOrder) {
  const std::string before = stored_row();
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> if_match;
    std::string content_type;
    bool cut;
    unsigned status;
    std::string answer;
  };
  // No case carries an If-Match, so the 415, 413, 400 and 422 answers show that those checks come
  // before the one for the revision header. The last case has nothing else wrong and gets the 428.
  const std::vector<Case> cases{
      {"not JSON", R"({"enabled":true})", std::nullopt, "text/plain", false, 415,
       "Expected request with `Content-Type: application/json`"},
      {"too long", R"({"enabled":true})", std::nullopt, "application/json", true, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"malformed", "{", std::nullopt, "application/json", false, 400, "Failed to parse"},
      {"wrong shape", R"({"enabled":1})", std::nullopt, "application/json", false, 422,
       "Failed to deserialize"},
      {"no If-Match", R"({"enabled":true})", std::nullopt, "application/json", false, 428,
       R"({"error":"if_match_required"})"},
  };
  for (const Case& c : cases) {
    // Built by hand because the cases set the content type and the cut flag themselves.
    AdminRequest request;
    request.method = "PUT";
    request.path = std::string(kUpnpPage);
    request.headers.set("content-type", c.content_type);
    if (c.if_match) {
      request.headers.set("if-match", *c.if_match);
    }
    request.body = c.body;
    // The body of the "too long" case is short and valid; this flag alone brings the 413.
    request.body_limit_exceeded = c.cut;
    request.admin = AuthenticatedAdmin{};
    // A fresh copy of services_ for this request, so a later change to the fixture's member does
    // not reach it.
    request.services = std::make_shared<const AdminServices>(services_);
    const AdminResponse answer = testing::run_coro(io_, [&] { return router_.handle(request); });
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Compares the start only, which leaves room for the details a parser adds after "Failed to
    // parse" or "Failed to deserialize".
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.name << ": " << answer.body;
  }
  EXPECT_EQ(stored_row(), before);

  // The body and the If-Match are well formed, so the missing administrator is what brings the
  // 401.
  testing::SettingsCall anonymous{"PUT", std::string(kUpnpPage), R"({"enabled":true})", "1"};
  anonymous.admin = std::nullopt;
  EXPECT_EQ(call(router_, std::move(anonymous)).status, 401u);
}

// A save the store refuses for its updater's name (a control character) answers the
// page's store refusal: the code a family answers on the leech history page, which
// answers as the family it was, and the page's 503 on the others.
TEST_F(SettingsWriteRoutesTest, AnUpdaterTheStoreRefusesIsThePagesStoreRefusal) {
  const std::string before = stored_row();
  struct Case {
    std::string_view page;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"leech-history", R"({"enabled":true})", 422, R"({"error":"invalid_leech_history_settings"})"},
      {"msgserv", R"({"enabled":false})", 503, R"({"error":"msgserv_settings_unavailable"})"},
  };
  for (const Case& c : cases) {
    testing::SettingsCall save{"PUT", "/api/v1/admin/settings/" + std::string(c.page), c.body,
                               std::to_string(stored_revision())};
    // The hex escape ends at the m, which is not a hex digit. The name is therefore "ad", the byte
    // 1 and "min". A letter from a to f in that place would become part of the escape.
    save.admin = AuthenticatedAdmin{"ad\x01min"};
    const AdminResponse answer = call(router_, std::move(save));
    EXPECT_EQ(answer.status, c.status) << c.page;
    EXPECT_EQ(answer.body, c.answer) << c.page;
  }
  EXPECT_EQ(stored_row(), before);
}

TEST_F(SettingsWriteRoutesTest, IfMatchFormsAndTheStoredRevision) {
  struct Case {
    std::string if_match;
    unsigned status;
  };
  // Quotes, a plus sign and leading zeros still read as 17. A weak tag, a star, a negative number,
  // an empty value and 18446744073709551616, which is 2^64 and one more than 64 unsigned bits
  // hold, count as no usable header and answer 428. Readable numbers that differ from the stored
  // one, 16 and 18, answer 412.
  const std::vector<Case> cases{
      {"\"17\"", 200}, {"17", 200},  {"+17", 200},  {"0017", 200},
      {"W/\"17\"", 428}, {"*", 428}, {"-1", 428}, {"", 428},
      {"18446744073709551616", 428}, {"16", 412}, {"18", 412},
  };
  for (const Case& c : cases) {
    // Set again for each case, because an accepted save moves the row to 18 and the next "17"
    // would then answer 412.
    set_stored_revision(17);
    const AdminResponse answer = put(kUpnpPage, R"({"enabled":false})", c.if_match);
    EXPECT_EQ(answer.status, c.status) << c.if_match;
    if (c.status == 200) {
      // The same value as stored still makes a new revision.
      EXPECT_EQ(answer.body, R"({"revision":18,"enabled":false})") << c.if_match;
      // One step up from 17, stored under the administrator the fixture's calls act as.
      EXPECT_TRUE(stored_row().starts_with("18 loopback-admin ")) << c.if_match;
    } else {
      EXPECT_TRUE(stored_row().starts_with("17 ")) << c.if_match;
    }
  }
}

// Runs one table of saves in order against one database. Limits are tested from both sides: a ban
// timeout of 59 is refused and 60 accepted, 2147483647 accepted and 2147483648 refused; a language
// name of 64 letters is accepted and one of 65 refused. A refused case must leave the row as it
// was, so the next case starts from the last accepted save.
TEST_F(SettingsWriteRoutesTest, EachRoutesRules) {
  struct Case {
    std::string page;
    std::string body;
    unsigned status;
    std::string answer; // a part of the answer
  };
  // Sends a per-owner cap of 0 with its switch off. A limit that is switched off is answered with
  // a default instead of the number sent: the cap 0 comes back as 1000, the browse limit 500 as
  // 10000 and the query rate 0 as 6.
  const std::string search_head =
      R"({"searchDefaultResults":100,"searchPerOwnerResultCapEnabled":false,"searchPerOwnerResultCap":0,)"
      R"("remoteSearchEnabled":false,"remoteSearchMaxResults":)";
  // Varies the three values the cases need. With the rate switch on, 1 and 20 are accepted while 0
  // and 21 are refused. The remote maximum is passed as text and pasted into the body; 0 is
  // refused there even though remote search is off, and 4294967295, the largest 32-bit value, is
  // accepted.
  const auto search = [&](std::string remote, bool rate_on, std::uint32_t rate) {
    return search_head + remote + R"(,"combinedQueryRateLimitEnabled":)" + (rate_on ? "true" : "false") +
           R"(,"combinedQueryRateLimit":)" + std::to_string(rate) +
           R"(,"browseMaxResultsEnabled":false,"browseMaxResults":500,)"
           R"("remoteBrowseMaxResultsEnabled":true,"remoteBrowseMaxResults":7})";
  };
  const std::string search_refused = R"({"error":"invalid_search_settings"})";
  // Has no closing brace, so a case can add optional fields or just close it. With method and
  // banMinutes left out, the answer fills in "block" and 60; a banMinutes of 0 sent without a
  // method is kept as 0.
  const std::string transfer =
      R"({"enabled":false,"windowMinutes":3,"requestCount":60,"blockDuration":1,"blockUnit":"days")";
  // The common end of the request and of the expected answer, from the comma after the port to the
  // closing brace.
  const std::string report = R"(,"hideSmallOrHub":true,"trueStats":false})";
  const std::vector<Case> cases{
      {"search", search("5", true, 0), 400, search_refused},
      {"search", search("5", true, 21), 400, search_refused},
      {"search", search("0", false, 6), 400, search_refused},
      {"search", search("5", true, 1), 200,
       R"("combinedQueryRateLimitEnabled":true,"combinedQueryRateLimit":1,)"
       R"("browseMaxResultsEnabled":false,"browseMaxResults":10000,)"
       R"("remoteBrowseMaxResultsEnabled":true,"remoteBrowseMaxResults":7})"},
      {"search", search("5", true, 20), 200, R"("combinedQueryRateLimit":20,)"},
      {"search", search("4294967295", false, 0), 200,
       R"("searchPerOwnerResultCapEnabled":false,"searchPerOwnerResultCap":1000,"remoteSearchEnabled":false,)"
       R"("remoteSearchMaxResults":4294967295,"combinedQueryRateLimitEnabled":false,"combinedQueryRateLimit":6,)"},
      {"share-limits", R"({"perUserCap":0})", 400, R"({"error":"invalid_share_limit_settings"})"},
      {"share-limits", R"({"serverTotalCap":0})", 400,
       R"({"error":"invalid_share_limit_settings"})"},
      {"share-limits", R"({})", 200,
       R"(,"perUserCap":null,"serverTotalCap":null,"shareSearchPaused":false})"},
      {"share-limits", R"({"perUserCap":1,"serverTotalCap":null,"shareSearchPaused":true})", 200,
       R"(,"perUserCap":1,"serverTotalCap":null,"shareSearchPaused":true})"},
      {"minimum-share", R"({"graceSecs":0,"banCombination":"or","leechCombination":"or"})", 422,
       R"({"error":"invalid_minimum_share_grace"})"},
      {"minimum-share",
       R"({"banMinFiles":0,"graceSecs":1,"banCombination":"and","leechCombination":"or"})", 200,
       R"(,"banMinFiles":0,"banMinBytes":null,"leechMinFiles":null,"leechMinBytes":null,)"
       R"("graceSecs":1,"banCombination":"and","leechCombination":"or"})"},
      {"minimum-share",
       R"({"banMinFiles":3,"banMinBytes":4000000000,"leechMinFiles":5,"leechMinBytes":6000000000,)"
       R"("graceSecs":7,"banCombination":"or","leechCombination":"and"})",
       200,
       R"(,"banMinFiles":3,"banMinBytes":4000000000,"leechMinFiles":5,"leechMinBytes":6000000000,)"
       R"("graceSecs":7,"banCombination":"or","leechCombination":"and"})"},
      {"protocol-language", R"({"name":"  Klingon_2 "})", 200, R"(,"name":"Klingon_2"})"},
      {"protocol-language", R"({"name":"   "})", 200, R"(,"name":""})"},
      {"protocol-language", R"({"name":")" + std::string(64, 'a') + R"("})", 200,
       R"(,"name":")" + std::string(64, 'a') + R"("})"},
      {"protocol-language", R"({"name":")" + std::string(65, 'a') + R"("})", 422,
       R"({"error":"invalid_protocol_language_name"})"},
      {"protocol-language", R"({"name":"en.lng"})", 422,
       R"({"error":"invalid_protocol_language_name"})"},
      {"protocol-language", R"({"name":"two words"})", 422,
       R"({"error":"invalid_protocol_language_name"})"},
      {"update-check", R"({"enabled":false,"endpoint":"https://"})", 200,
       R"(,"endpoint":"https://",)"},
      {"update-check", R"({"enabled":true,"endpoint":"HTTP://x.example/api/v1/check"})", 422,
       R"({"error":"invalid_update_check_endpoint"})"},
      {"update-check", R"({"enabled":true,"endpoint":"https:/"})", 422,
       R"({"error":"invalid_update_check_endpoint"})"},
      // No endpoint is built in: a blank one stays blank, and the check does not run.
      {"update-check", R"({"enabled":true,"endpoint":"  ","defaultEndpoint":null})", 200,
       R"(,"endpoint":"","defaultEndpoint":""})"},
      {"transfer-request-limit",
       R"({"enabled":false,"windowMinutes":0,"requestCount":60,)"
       R"("blockDuration":1,"blockUnit":"hours"})",
       400, R"({"error":"invalid_transfer_request_settings"})"},
      {"transfer-request-limit", transfer + R"(,"method":"ban","banMinutes":5})", 400,
       R"({"error":"invalid_transfer_request_settings"})"},
      {"transfer-request-limit", transfer + R"(,"method":"leech"})", 400,
       R"({"error":"invalid_transfer_request_settings"})"},
      {"transfer-request-limit", transfer + "}", 200,
       R"("blockUnit":"days","method":"block","banMinutes":60})"},
      {"transfer-request-limit", transfer + R"(,"banMinutes":0})", 200, R"("banMinutes":0})"},
      {"ban", R"({"defaultBanTimeoutSecs":59})", 400, R"({"error":"invalid_ban_settings"})"},
      {"ban", R"({"defaultBanTimeoutSecs":60})", 200, R"(,"defaultBanTimeoutSecs":60})"},
      {"ban", R"({"defaultBanTimeoutSecs":2147483647})", 200,
       R"(,"defaultBanTimeoutSecs":2147483647})"},
      {"ban", R"({"defaultBanTimeoutSecs":2147483648})", 400,
       R"({"error":"invalid_ban_settings"})"},
      {"private-message", R"({"byteLimit":0})", 400,
       R"({"error":"invalid_private_message_settings"})"},
      {"private-message", R"({"byteLimit":65535})", 200, R"(,"byteLimit":65535})"},
      {"extended-report", R"({"enabled":false,"port":0)" + report, 422,
       R"({"error":"invalid_extended_report_settings"})"},
      {"extended-report", R"({"enabled":false,"port":1228)" + report, 200,
       R"(,"enabled":false,"port":1228)" + report},
      {"client-blocklist", R"({"rules":[]})", 200, R"(,"rules":[]})"},
      {"client-blocklist",
       R"({"rules":[{"enabled":true,"pattern":" ","matchMode":"exact","rejectionMessage":"","comment":""},)"
       R"({"enabled":true,"pattern":" ","matchMode":"exact","rejectionMessage":"","comment":""}]})",
       200,
       R"({"enabled":true,"pattern":" ","matchMode":"exact","rejectionMessage":"","comment":""}]})"},
      {"client-blocklist",
       R"({"rules":[{"enabled":true,"pattern":"x","matchMode":"prefix","rejectionMessage":"","comment":""},)"
       R"({"enabled":false,"pattern":"","matchMode":"exact","rejectionMessage":"","comment":""}]})",
       400, R"({"error":"invalid_client_blocklist_settings"})"},
      {"msgserv", R"({"enabled":false})", 200, R"(,"enabled":false})"},
      {"startup-browser", R"({"enabled":true})", 200, R"(,"enabled":true})"},
  };
  for (const Case& c : cases) {
    // Read inside the loop, since earlier accepted cases have changed the row.
    const std::string before = stored_row();
    const AdminResponse answer = put_current(c.page, c.body);
    EXPECT_EQ(answer.status, c.status) << c.page << " " << c.body;
    // Looks for a part of the answer, so the table need not know the revision reached by then.
    EXPECT_NE(answer.body.find(c.answer), std::string::npos)
        << c.page << " " << c.body << ": " << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(stored_row(), before) << c.page << " " << c.body;
    }
  }
  // The MsgServ switch is live at once.
  EXPECT_FALSE(control_->cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load());
}

// With the stored settings made unreadable, the answer tells which check ran first. The grace of 0
// and the name with a dot still get their 422, so those rules need no stored data.
TEST_F(SettingsWriteRoutesTest, EarlyRulesComeBeforeTheLoad) {
  break_settings();
  EXPECT_EQ(put("/api/v1/admin/settings/minimum-share",
                R"({"graceSecs":0,"banCombination":"or","leechCombination":"or"})", "1")
                .status,
            422u);
  EXPECT_EQ(put("/api/v1/admin/settings/protocol-language", R"({"name":"a.b"})", "1").status, 422u);
  // A timeout of 1 is below the lower limit of 60 and would answer 400 over a readable store. The
  // 503 shows that this route loads first and applies its rule afterwards.
  const AdminResponse late = put("/api/v1/admin/settings/ban", R"({"defaultBanTimeoutSecs":1})", "1");
  EXPECT_EQ(late.status, 503u);
  EXPECT_EQ(late.body, R"({"error":"ban_settings_unavailable"})");
}

TEST_F(SettingsWriteRoutesTest, LoggingStoresTheSwitchOnlyWhenItChanges) {
  const auto notice_row = [&] {
    return testing::text(db_, "SELECT revision || ' ' || json_value FROM app_settings WHERE "
                              "section = 'operator_notices'");
  };
  // The refused retention also holds back the switch sent with it: the live value stays true.
  EXPECT_EQ(put_current("logging", R"({"retentionDays":0,"wallopServerBans":false})").status, 400u);
  EXPECT_TRUE(notices_->wallop_server_bans());

  // Three ways to leave the switch alone: no field, null, and the value it already has. Each save
  // still stores the retention days, and each answer reports the switch as true.
  for (const std::string unchanged : {R"({"retentionDays":1})", R"({"retentionDays":2,"wallopServerBans":null})",
                                      R"({"retentionDays":3,"wallopServerBans":true})"}) {
    const AdminResponse answer = put_current("logging", unchanged);
    EXPECT_EQ(answer.status, 200u) << unchanged;
    EXPECT_TRUE(answer.body.ends_with(R"(,"wallopServerBans":true})")) << answer.body;
    EXPECT_EQ(notice_row(), "<none>") << unchanged;
  }
  // The last of the three saves reached the running worker.
  EXPECT_EQ(services_.metric_worker->retention_days(), 3u);

  // 4294967295 is the largest 32-bit unsigned value and is accepted. Since the switch changes
  // here, its section gets its first row, at revision 1, while the answer carries the revision of
  // the page.
  const AdminResponse changed = put_current("logging", R"({"retentionDays":4294967295,"wallopServerBans":false})");
  EXPECT_EQ(changed.body, "{\"revision\":" + std::to_string(stored_revision()) +
                              R"(,"retentionDays":4294967295,"wallopServerBans":false})");
  EXPECT_FALSE(notices_->wallop_server_bans());
  EXPECT_EQ(notice_row(), R"(1 {"wallopServerBans":false})");
  EXPECT_EQ(services_.metric_worker->retention_days(), 4294967295u);

  // A section that cannot be read fails the whole write and commits nothing.
  db_.exec("UPDATE app_settings SET json_value = '[]' WHERE section = 'operator_notices'");
  // Taken after the notice section was damaged. It reads the runtime section, where a
  // half-finished save would show.
  const std::string before = stored_row();
  std::vector<std::string> lines;
  {
    // Collects diagnostic lines until the block ends, so the later successful save is outside the
    // comparison.
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    const AdminResponse corrupt = put_current("logging", R"({"retentionDays":9,"wallopServerBans":true})");
    EXPECT_EQ(corrupt.status, 503u);
    EXPECT_EQ(corrupt.body, R"({"error":"logging_settings_unavailable"})");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED save "
                                            "error=operator notice settings document is invalid\n"});
  EXPECT_EQ(stored_row(), before);
  EXPECT_FALSE(notices_->wallop_server_bans());
  // The 9 from the failed save did not reach the worker either; the earlier value stands.
  EXPECT_EQ(services_.metric_worker->retention_days(), 4294967295u);
  // Without the switch in the body the unreadable section does not stand in the way, and the
  // retention is saved.
  EXPECT_EQ(put_current("logging", R"({"retentionDays":9})").status, 200u);
}

TEST_F(SettingsWriteRoutesTest, AMissingServiceFailsOnlyTheRoutesThatNeedIt) {
  services_.metric_worker = nullptr;
  const AdminResponse logging = put_current("logging", R"({"retentionDays":5})");
  EXPECT_EQ(logging.status, 500u);
  // The error text names the type that was not there, which tells an operator what to look for.
  EXPECT_NE(logging.body.find("MetricWorkerHandle"), std::string::npos);
  EXPECT_EQ(put_current("upnp", R"({"enabled":true})").status, 200u);
  services_.settings_control = nullptr;
  for (const std::string page : {"upnp", "search", "ban", "client-blocklist"}) {
    // These four routes all need the settings control, so its absence answers 500 on every one of
    // them.
    EXPECT_EQ(put("/api/v1/admin/settings/" + page, "{}", "1").status, 500u) << page;
  }
}

TEST_F(SettingsWriteRoutesTest, TheConsolePageChecksItsRevisionBeforeItsRules) {
  // Gives the store an account for the "TAKEN" case, which differs from it in letter case.
  db_.add_account(1, "Taken");
  const std::string current = std::to_string(stored_revision());
  // One ahead of the stored revision: a number that is too new conflicts just as an old one would.
  const std::string stale = std::to_string(stored_revision() + 1);
  struct Case {
    std::string body;
    std::optional<std::string> if_match;
    unsigned status;
    std::string answer;
  };
  // An If-Match of two bare quotes counts as missing. The stale case also has a bad name and a
  // speed of 11, so its 412 shows which check wins. No case here stores anything, which keeps the
  // current revision valid for the whole loop.
  const std::vector<Case> cases{
      {R"({"consoleUsername":"Desk","consoleSpeed":3})", std::nullopt, 428,
       R"({"error":"if_match_required"})"},
      {R"({"consoleUsername":"Desk","consoleSpeed":3})", "\"\"", 428,
       R"({"error":"if_match_required"})"},
      // The revision is checked before the rules.
      {R"({"consoleUsername":"bad name","consoleSpeed":11})", stale, 412,
       R"({"error":"revision_conflict"})"},
      {R"({"consoleUsername":"bad name","consoleSpeed":3})", current, 400,
       R"({"error":"invalid_console_settings"})"},
      {R"({"consoleUsername":"","consoleSpeed":3})", current, 400,
       R"({"error":"invalid_console_settings"})"},
      {R"({"consoleUsername":"Desk","consoleSpeed":11})", current, 400,
       R"({"error":"invalid_console_settings"})"},
      // A registered account's name, whatever its letter case: the store refuses it.
      {R"({"consoleUsername":"TAKEN","consoleSpeed":3})", current, 400,
       R"({"error":"invalid_console_settings"})"},
  };
  const std::string before = console_row();
  for (const Case& c : cases) {
    const AdminResponse answer = put(kConsolePage, c.body, c.if_match);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
    EXPECT_EQ(console_row(), before) << c.body;
  }
  // Leaving out the speed is an error in the shape of the body, answered 422, while a speed out of
  // range answers 400.
  EXPECT_EQ(put(kConsolePage, R"({"consoleUsername":"Desk"})", current).status, 422u);
  // Comes last because the page cannot load its settings after this. The body and revision sent
  // next are good, so the 503 comes from the load.
  break_settings();
  const AdminResponse unreadable =
      put(kConsolePage, R"({"consoleUsername":"Desk","consoleSpeed":3})", current);
  EXPECT_EQ(unreadable.status, 503u);
  EXPECT_EQ(unreadable.body, R"({"error":"console_settings_unavailable"})");
}

TEST_F(SettingsWriteRoutesTest, TheConsoleNameReachesTheLiveCellAndRepeatingItStillStores) {
  // The later steps count from here: the rename stores first + 1, the repeat first + 2, and the
  // last two requests send first + 2 as their match.
  const std::uint64_t first = stored_revision();
  const AdminResponse renamed =
      put(kConsolePage, R"({"consoleUsername":"Desk","consoleSpeed":10})", std::to_string(first));
  // Stops the test on failure, because the next save matches against the revision this one should
  // have made.
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.body, "{\"revision\":" + std::to_string(first + 1) +
                              R"(,"consoleUsername":"Desk","consoleSpeed":10})");
  EXPECT_EQ(console_row(), std::to_string(first + 1) + " loopback-admin Desk 10");
  EXPECT_EQ(control_->cells().console_username.read(), "Desk");

  // The same values again: stored under a new revision, with the acting administrator.
  testing::SettingsCall again{"PUT", std::string(kConsolePage),
                              R"({"consoleUsername":"Desk","consoleSpeed":10})",
                              "\"" + std::to_string(first + 1) + "\""};
  // Another name than the fixture's, so the row shows that the updater comes from the request.
  again.admin = AuthenticatedAdmin{"Root"};
  const AdminResponse repeated = call(router_, std::move(again));
  ASSERT_EQ(repeated.status, 200u) << repeated.body;
  EXPECT_EQ(console_row(), std::to_string(first + 2) + " Root Desk 10");

  testing::SettingsCall anonymous{"PUT", std::string(kConsolePage),
                                  R"({"consoleUsername":"Desk","consoleSpeed":1})",
                                  std::to_string(first + 2)};
  anonymous.admin = std::nullopt;
  EXPECT_EQ(call(router_, std::move(anonymous)).status, 401u);
  services_.settings_control = nullptr;
  const AdminResponse missing =
      put(kConsolePage, R"({"consoleUsername":"Desk","consoleSpeed":1})", std::to_string(first + 2));
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(missing.body.find("OpenNapSettingsControl"), std::string::npos) << missing.body;
}

// The links as the console page sees them: the console names they publish, and each
// publication asked for, in order ("8014 name", "8013 name", "8017 name speed").
class RecordingConsoleLinks final : public ConsoleIdentityLinks {
public:
  boost::asio::awaitable<std::vector<std::string>> console_names() override { co_return names; }
  // Takes the name by value: a coroutine may run after the caller's string is gone, so it needs
  // its own copy. The attempt is recorded before the answer, so failed publications are listed
  // too.
  boost::asio::awaitable<bool> publish_remote_kick(std::string name) override {
    sent.push_back("8014 " + name);
    co_return answer;
  }
  boost::asio::awaitable<bool> publish_user_update(std::string name) override {
    sent.push_back("8013 " + name);
    co_return answer;
  }
  boost::asio::awaitable<bool> publish_user_state_update(LifecycleSnapshot record) override {
    // The speed is part of the entry, which lets a test see that the new value was sent.
    sent.push_back("8017 " + record.name + " " + std::to_string(record.link_speed));
    co_return answer;
  }

  std::vector<std::string> names;
  // One list for all three kinds of publication, so their order relative to each other can be
  // compared.
  std::vector<std::string> sent;
  // Set to false, it makes each publication report failure.
  bool answer = true;
};

TEST_F(SettingsWriteRoutesTest, TheConsolePageTellsTheLinkedServersWhatChanged) {
  auto links = std::make_shared<RecordingConsoleLinks>();
  // "deskop" begins with "desk", and the rename to "Desk" below is accepted: the whole name has to
  // match, not its beginning. "peerconsole" clashes with "PeerConsole" whatever the letter case.
  links->names = {"deskop", "peerconsole"};
  services_.console_links = links;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // Used for the refused case, which has to stay ahead of the accepted ones: after the first
  // rename this row is out of date.
  const std::string before = console_row();
  // Read before any rename, because the first rename has to take this name off the links.
  const std::string start_name = control_->cells().console_username.read();
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::vector<std::string> sent;
  };
  // The cases build on each other: the start name, then Desk at speed 4, the same again, Desk at
  // 10, and DESK at 10. Moving one changes what the next counts as a change, and so what it sends.
  const std::vector<Case> cases{
      {"a linked console's name in another letter case", R"({"consoleUsername":"PeerConsole","consoleSpeed":3})",
       400, {}},
      {"a rename: the old name leaves before the new arrives", R"({"consoleUsername":"Desk","consoleSpeed":4})",
       200, {"8014 " + start_name, "8013 Desk"}},
      {"the same values: stored, nothing sent", R"({"consoleUsername":"Desk","consoleSpeed":4})", 200, {}},
      {"only the speed: the console's state", R"({"consoleUsername":"Desk","consoleSpeed":10})", 200,
       {"8017 Desk 10"}},
      {"only the letter case of the name: a rename", R"({"consoleUsername":"DESK","consoleSpeed":10})",
       200, {"8014 Desk", "8013 DESK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    links->sent.clear();
    const AdminResponse answer = put(kConsolePage, c.body, std::to_string(stored_revision()));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, R"({"error":"console_username_in_use"})");
      EXPECT_EQ(console_row(), before);
    }
    EXPECT_EQ(links->sent, c.sent);
  }
  EXPECT_TRUE(lines.empty());

  // Failed publications are written, never answered: the store stands.
  links->answer = false;
  links->sent.clear();
  const AdminResponse renamed =
      put(kConsolePage, R"({"consoleUsername":"Front","consoleSpeed":10})", std::to_string(stored_revision()));
  EXPECT_EQ(renamed.status, 200u) << renamed.body;
  // Starts from the DESK the loop left behind. The second publication is still tried after the
  // first has failed.
  EXPECT_EQ(links->sent, (std::vector<std::string>{"8014 DESK", "8013 Front"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=console-rename-offline-unpublished\n",
                       "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=console-rename-online-unpublished\n"}));
}

// Checks the record that stands for the console when it is announced as a user. It has no account
// and no address, and just the given name and speed vary.
TEST(ConsoleStateRecordTest, TheConsoleIsALevelFiveUserWithNothingButItsSpeed) {
  const LifecycleSnapshot record = build_console_state_record("Desk", 7);
  EXPECT_EQ(record.level, 5u);
  EXPECT_EQ(record.name, "Desk");
  EXPECT_EQ(record.client, "Console");
  EXPECT_EQ(record.ipv4_address, (Ipv4Octets{0, 0, 0, 0}));
  EXPECT_TRUE(record.login_text.empty());
  EXPECT_EQ(record.status_third, 0);
  EXPECT_EQ(record.status_fourth, 0);
  EXPECT_EQ(record.link_speed, 7);
  EXPECT_FALSE(record.account.has_value());
  EXPECT_FALSE(record.cloaked);
  EXPECT_FALSE(record.muzzled);
  // One check for seven counters. On failure it prints their sum, so the field that is not zero
  // has to be looked up.
  EXPECT_EQ(record.shared_files + record.login_time + record.data_port + record.total_uploads +
                record.total_downloads + record.current_uploads + record.current_downloads,
            0u);
}

} // namespace
} // namespace kestrum
