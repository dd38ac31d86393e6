// What a script written from docs/ADMIN-API.md meets on the settings pages of the real
// `serve`: every page listed there takes back the document its read answered, keeping
// what it only reports (a stored password's flag, a text's measured size), and a saved
// page applies when the document's "Applies" column says (the server name at the next
// start, the meta ports, the extended report and the listener at once).

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/settings_pages_document.hpp"
#include "support/settings_key_samples.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kRoundTripPassword = "round trip pass 4";

// `body` without the members the regular expression `key` matches.
std::string without_members(const std::string& body, const std::string& key) {
  const std::regex member("(" + key + "):[0-9]+,?");
  std::string out = std::regex_replace(body, member, "");
  // A member that was the last one leaves the comma before it.
  if (out.ends_with(",}")) {
    out.erase(out.size() - 2, 1);
  }
  return out;
}

// What a script sends back: the read without its `revision`.
std::string without_revision(const std::string& body) {
  return without_members(body, R"("revision")");
}

// What a save leaves as it was: the read without the revisions each save raises, the
// page's own and the channel policy's `policyRevision`.
std::string without_revisions(const std::string& body) {
  return without_members(body, R"("revision"|"policyRevision")");
}

// The digits after "revision": in `body`; empty without one.
std::string revision_of(const std::string& body) {
  static const std::regex revision(R"("revision":([0-9]+))");
  std::smatch match;
  return std::regex_search(body, match, revision) ? match[1].str() : std::string();
}

class AdminSettingsRoundTripEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-settings-round-trip",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
    // A password, so that the access page has a stored credential to keep.
    const std::string set = set_admin_password(admin_port_, kRoundTripPassword);
    ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
    const std::string signed_in = admin_sign_in(admin_port_, kRoundTripPassword);
    ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
    session_ = admin_session_lines(signed_in);
  }

  std::string read(const std::string& path) { return admin_call(admin_port_, "GET", path, session_); }

  // A PUT of `body`, with the revision of `shown` (a page's read) as If-Match when it has
  // one.
  std::string write(const std::string& path, const std::string& body, const std::string& shown) {
    const std::string revision = revision_of(shown);
    const std::string if_match = revision.empty() ? "" : "If-Match: \"" + revision + "\"\r\n";
    return admin_call(admin_port_, "PUT", path, session_ + if_match, body);
  }

  unsigned short admin_port_ = 0;
  std::string session_;
};

// GET, PUT of that document without its revision, GET again: the same document, and the
// revision the document's table says (most pages keep theirs, a few raise it). The
// pages come from the document's table, which a server test keeps equal to the route
// table, so a new page is sent back here once it is served. Pages whose telling state a
// fresh server lacks are saved with it first.
TEST_F(AdminSettingsRoundTripEndToEnd, EveryPageTakesBackWhatItsReadAnswered) {
  const std::vector<std::pair<std::string, std::string>> seeds{
      {"/api/v1/admin/settings/login",
       R"({"allowUnregistered":true,"allowTwoByteUsername":false,"multiLoginEnabled":false,)"
       R"("unregisteredLevel":"user","commonPasswordEnabled":true,"commonPassword":"entrance 1"})"},
      {"/api/v1/admin/settings/motd", R"({"body":"Welcome, $user$"})"},
      {"/api/v1/admin/settings/login-notice",
       R"({"enabled":true,"sender":"LoginIMBot","body":"Read the rules"})"},
      {"/api/v1/admin/settings/announcement",
       R"({"enabled":true,"intervalDays":6,"maxDeliveries":1,"sender":"Announcement","body":"News"})"},
      {"/api/v1/admin/settings/consent",
       R"({"enabled":true,"body":"Type {phrase} to agree","acceptPhrase":"I agree","chatBlock":true,)"
       R"("transferBlock":false,"mistypeBanEnabled":true,"mistypeBanAttempts":9,"mistypeBanHours":24,)"
       R"("retentionDays":7})"},
      {"/api/v1/admin/settings/smtp",
       R"({"host":"mail.example","port":587,"transportSecurity":"STARTTLS",)"
       R"("authMode":"username/password","username":"relay","password":"relay secret",)"
       R"("senderAddress":"kestrum@example.org"})"},
      {"/api/v1/admin/settings/generated-password", R"({"enabled":true,"secret":"shared text"})"},
      {"/api/v1/admin/settings/vantrel-compat", R"({"tarnidLoginEnabled":true,"tarnidKey":"k1"})"},
  };
  for (const auto& [path, body] : seeds) {
    const std::string saved = write(path, body, read(path));
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << path << ": " << saved;
  }

  const std::vector<DocumentedSettingsPage> pages = documented_settings_pages();
  ASSERT_FALSE(pages.empty()) << "docs/ADMIN-API.md has no settings pages table";
  for (const DocumentedSettingsPage& page : pages) {
    const std::string shown = read(page.path);
    ASSERT_TRUE(shown.starts_with("HTTP/1.1 200 ")) << page.path << ": " << shown;
    const std::string before = http_body(shown);
    if (page.applies == "read only") {
      continue;
    }
    const std::string saved = write(page.path, without_revision(before), shown);
    EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 "))
        << page.path << " refused its own document " << without_revision(before) << ": " << saved;
    // The revision the save answers, as the document's "Sent back unchanged" says.
    const std::string kept = revision_of(before);
    const std::string answered = revision_of(http_body(saved));
    if (page.unchanged == "same revision") {
      EXPECT_EQ(answered, kept) << page.path << ": " << saved;
    } else if (page.unchanged == "new revision") {
      EXPECT_TRUE(!answered.empty() && answered != kept) << page.path << ": " << saved;
    } else {
      EXPECT_EQ(page.unchanged, "no revision") << page.path;
      EXPECT_TRUE(kept.empty() && answered.empty()) << page.path << ": " << saved;
    }
    EXPECT_EQ(without_revisions(http_body(read(page.path))), without_revisions(before))
        << page.path;
  }
  // What the pages only flag is still stored.
  const std::string login = http_body(read("/api/v1/admin/settings/login"));
  EXPECT_NE(login.find(R"("commonPasswordEnabled":true)"), std::string::npos) << login;
  EXPECT_NE(login.find(R"("commonPasswordSet":true)"), std::string::npos) << login;
  EXPECT_NE(http_body(read("/api/v1/admin/settings/smtp")).find(R"("passwordConfigured":true)"),
            std::string::npos);
  EXPECT_NE(http_body(read("/api/v1/admin/settings/admin-access")).find(R"("passwordConfigured":true)"),
            std::string::npos);
}

// The JSON value of the member `name` of a flat document: a number, true, false, null or
// a string; empty without one.
std::string member_value(const std::string& body, std::string_view name) {
  const std::regex member("\"" + std::string(name) + R"re(":("[^"]*"|[^,}]*))re");
  std::smatch match;
  return std::regex_search(body, match, member) ? match[1].str() : std::string();
}

// `body` with the member `name` given `value`.
std::string with_member(const std::string& body, std::string_view name, const std::string& value) {
  const std::string key = "\"" + std::string(name) + "\":";
  std::string out = body;
  const std::size_t at = out.find(key);
  if (at != std::string::npos) {
    const std::size_t from = at + key.size();
    out.replace(from, member_value(out, name).size(), value);
  }
  return out;
}

// Each key of each page whose keys are rows of the settings keys, as a script saves it:
// a value its range takes other than the one shown is saved and read back with every
// other key as it was, and a value outside the range is the page's refusal and changes
// nothing. The keys come from the rows, so a new row is saved here once it is written.
// Each key is put back before the next: the extended report opens its port only on the
// free port it is given first.
TEST_F(AdminSettingsRoundTripEndToEnd, EachSettingsKeyIsSavedReadBackAndRefusedOutsideItsRange) {
  const std::string report = "/api/v1/admin/settings/extended-report";
  const std::string seeded =
      write(report,
            R"({"enabled":false,"port":)" + std::to_string(free_loopback_port()) +
                R"(,"hideSmallOrHub":true,"trueStats":false})",
            read(report));
  ASSERT_TRUE(seeded.starts_with("HTTP/1.1 200 ")) << seeded;

  for_each_settings_key([&](auto key) {
    using T = typename MemberOf<decltype(key().value)>::Member;
    const std::string path = "/api/v1/admin/settings/" + std::string(key().page);
    SCOPED_TRACE(path + " " + std::string(key().name));
    const SettingsPage& page = *std::ranges::find(kSettingsPages, key().page, &SettingsPage::path);
    const std::string shown = read(path);
    const std::string before = without_revision(http_body(shown));
    const std::optional<T> now =
        key_samples::key_value_from_json<T>(member_value(before, key().name));
    ASSERT_TRUE(now.has_value()) << before;

    if (const std::optional<T> changed = key_samples::another_key_value<T>(key().range, *now)) {
      const std::string value = key_samples::key_value_json(*changed);
      const std::string saved = write(path, with_member(before, key().name, value), shown);
      EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
      const std::string after = read(path);
      EXPECT_EQ(without_revision(http_body(after)), with_member(before, key().name, value));
      const std::string restored = write(path, before, after);
      EXPECT_TRUE(restored.starts_with("HTTP/1.1 200 ")) << restored;
    }
    if (const std::optional<T> outside = key_samples::refused_key_value<T>(key().range)) {
      const std::string current = read(path);
      const std::string refused = write(
          path, with_member(before, key().name, key_samples::key_value_json(*outside)), current);
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 " + std::to_string(page.refusal_status) + " "))
          << refused;
      EXPECT_EQ(http_body(refused), R"({"error":")" + std::string(page.refusal) + R"("})");
      EXPECT_EQ(without_revision(http_body(read(path))), before);
    }
  });
}

// What a side port (a meta port, the extended report) sends before it closes; empty
// when nothing listens there within `deadline`.
std::string side_port_answer(unsigned short port, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < end) {
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (!error) {
      std::string answer;
      asio::read(socket, asio::dynamic_buffer(answer), error);
      return answer;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The "server:" line of the greeting a new login on `port` gets.
std::string greeting_server_line(unsigned short port) {
  Client client(port);
  client.send(frame_bytes(2, "greeted x 0 \"e2e client 1.0\" 3"));
  std::vector<Frame> frames = client.frames(1, 20s);
  for (Frame& frame : client.until_quiet()) {
    frames.push_back(std::move(frame));
  }
  for (const Frame& frame : frames) {
    if (frame.type == 621 && frame.payload.starts_with("server: ")) {
      return frame.payload;
    }
  }
  return {};
}

// The words the document's "Applies" cell starts with (a note may follow a colon).
std::string applies_words(const std::string& cell) {
  return cell.substr(0, cell.find(':'));
}

// The document's "Applies" column against what the running server does with a save of
// the pages whose column says more than "at once", and of the listener's: each probe saves
// a change and looks where it shows, answering the column's words for what it saw.
TEST_F(AdminSettingsRoundTripEndToEnd, TheSavedPagesApplyAsTheDocumentSays) {
  unsigned short client_port = port_;
  const auto applied = [](bool now) { return std::string(now ? "at once" : "at the next start"); };
  const auto save = [&](const std::string& path, const std::string& body) {
    const std::string saved = write(path, body, read(path));
    EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << path << ": " << saved;
  };
  struct Probe {
    std::string path;
    std::function<std::string()> watch;
  };
  const std::vector<Probe> probes{
      // The next login's greeting names the server.
      {"/api/v1/admin/settings/server-name",
       [&] {
         save("/api/v1/admin/settings/server-name",
              R"({"serverName":"renamed.example","displayName":""})");
         return applied(greeting_server_line(client_port) == "server: renamed.example");
       }},
      // The meta port opens (and closes again).
      {"/api/v1/admin/settings/redirect",
       [&] {
         const unsigned short meta = free_loopback_port();
         save("/api/v1/admin/settings/redirect",
              R"({"redirectEnabled":true,"redirectPorts":[)" + std::to_string(meta) + "]}");
         // "e2e.example" does not resolve: the loopback address stands in.
         const bool open =
             side_port_answer(meta, 10s) == "127.0.0.1:" + std::to_string(client_port) + "\r";
         save("/api/v1/admin/settings/redirect", R"({"redirectEnabled":false,"redirectPorts":[]})");
         return applied(open);
       }},
      // The extended report's port opens.
      {"/api/v1/admin/settings/extended-report",
       [&] {
         const unsigned short report = free_loopback_port();
         save("/api/v1/admin/settings/extended-report",
              R"({"enabled":true,"port":)" + std::to_string(report) +
                  R"(,"hideSmallOrHub":false,"trueStats":false})");
         return applied(!side_port_answer(report, 10s).empty());
       }},
      // Nothing takes a save.
      {"/api/v1/admin/settings/backup",
       [&] {
         const std::string put =
             admin_call(admin_port_, "PUT", "/api/v1/admin/settings/backup", session_, "{}");
         return std::string(put.starts_with("HTTP/1.1 405 ") ? "read only" : put);
       }},
      // The new port serves at once (last: the probes before log in on the old one).
      {"/api/v1/admin/settings/listener",
       [&] {
         const unsigned short moved = free_loopback_port();
         const std::string shown = http_body(read("/api/v1/admin/settings/listener"));
         const std::string endpoints = R"("endpoints":[{"address":"127.0.0.1","port":)";
         std::string body = without_revision(shown);
         const std::size_t at = body.find(endpoints);
         EXPECT_NE(at, std::string::npos) << shown;
         if (at == std::string::npos) {
           return std::string();
         }
         const std::size_t digits = at + endpoints.size();
         body.replace(digits, body.find('}', digits) - digits, std::to_string(moved));
         save("/api/v1/admin/settings/listener", body);
         client_port = moved;
         return applied(Client(moved).connected());
       }},
  };
  const std::vector<DocumentedSettingsPage> pages = documented_settings_pages();
  for (const Probe& probe : probes) {
    const auto row = std::ranges::find(pages, probe.path, &DocumentedSettingsPage::path);
    ASSERT_NE(row, pages.end()) << probe.path << " has no row in docs/ADMIN-API.md";
    EXPECT_EQ(applies_words(row->applies), probe.watch())
        << probe.path << ": docs/ADMIN-API.md says \"" << row->applies << "\"\n"
        << server_->err_so_far();
  }
}

} // namespace
} // namespace kestrum::e2e
