// What docs/ADMIN-API.md says some routes answer, read from their rows and checked against
// the real `serve`: the members of the channel and ban lists as the rows list them (nested
// where they are nested) and the value a ban's missing half reads; the readiness route
// behind a password and what a probe without a session asks instead; the units of the
// statistics; and the forms of the operation log's history, the newest entries among them.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string admin_api_document() {
  std::ifstream doc(std::filesystem::path(KESTRUM_E2E_SOURCE_DIR) / "../../docs/ADMIN-API.md");
  return std::string(std::istreambuf_iterator<char>(doc), std::istreambuf_iterator<char>());
}

// The route row `method` `path` of the document; empty without one.
std::string route_row(const std::string& doc, const std::string& method, const std::string& path) {
  const std::size_t at = doc.find("| " + method + " | `" + path + "` |");
  return at == std::string::npos ? std::string() : doc.substr(at, doc.find('\n', at) - at);
}

// The "Answers" cell (the last) of the route row `method` `path`; empty without one.
std::string answers_cell(const std::string& doc, const std::string& method,
                         const std::string& path) {
  const std::string line = route_row(doc, method, path);
  if (line.empty()) {
    return {};
  }
  const std::size_t end = line.rfind(" |");
  const std::size_t begin = line.rfind(" | ", end - 1);
  return line.substr(begin + 3, end - begin - 3);
}

// The member names of a JSON object and of the objects nested in it, as dotted paths
// ("state.registered"). It reads the server's answers and the key lists of the document
// alike: there a member may stand without a value ({"id","state":{"registered"}}). An
// array's elements are not looked into.
class MemberPaths {
public:
  static std::set<std::string> of(std::string_view text) {
    MemberPaths reader(text);
    reader.object("");
    return reader.paths_;
  }

private:
  explicit MemberPaths(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && text_[at_] == ' ') {
      ++at_;
    }
  }
  [[nodiscard]] char next() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  std::string string() {
    std::string out;
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      }
      out += text_[at_];
    }
    ++at_;
    return out;
  }
  // Passes over a value that is not an object: an array, a string, a number or a word.
  void skip_value() {
    if (next() == '"') {
      (void)string();
      return;
    }
    int depth = 0;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        (void)string();
        --at_;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) {
          return;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        return;
      }
    }
  }
  void object(const std::string& prefix) {
    ++at_; // '{'
    while (next() == '"') {
      const std::string name = prefix + string();
      paths_.insert(name);
      if (next() == ':') {
        ++at_;
        if (next() == '{') {
          object(name + ".");
        } else {
          skip_value();
        }
      }
      if (next() == ',') {
        ++at_;
      }
    }
    if (next() == '}') {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::set<std::string> paths_;
};

// The first row object of a list answer's "rows", as text; empty without one.
std::string first_row(const std::string& body) {
  const std::size_t rows = body.find(R"("rows":[{)");
  return rows == std::string::npos ? std::string() : body.substr(rows + 8);
}

// The key list that follows "rows `" in a list route's cell.
std::string documented_row(const std::string& cell) {
  const std::size_t at = cell.find("rows `{");
  if (at == std::string::npos) {
    return {};
  }
  return cell.substr(at + 6, cell.find('`', at + 6) - at - 6);
}

// The backquoted text that follows `phrase` in `cell`; empty without one.
std::string quoted_after(const std::string& cell, const std::string& phrase) {
  const std::size_t at = cell.find(phrase + " `");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + phrase.size() + 2;
  return cell.substr(from, cell.find('`', from) - from);
}

class AdminApiDocumentEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    // Samples every second, so the statistics have a bucket within seconds.
    start_server_with("KESTRUM_METRIC_SAMPLE_SECONDS", "1", "admin-api-document",
                      [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
    doc_ = admin_api_document();
    ASSERT_FALSE(doc_.empty());
  }

  std::string call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    return admin_call(admin_port_, method, path, session_, body);
  }

  unsigned short admin_port_ = 0;
  std::string doc_;
  std::string session_;
};

// The channel and ban lists answer the members their rows list, where they list them, and
// a ban's missing half reads as the row says.
TEST_F(AdminApiDocumentEndToEnd, ListRowsHoldTheMembersTheDocumentNames) {
  ASSERT_TRUE(call("POST", "/api/v1/admin/channels/registered",
                   R"({"name":"#lobby","topic":"hello","private":false,"minLevel":"user"})")
                  .starts_with("HTTP/1.1 201 "));
  for (const std::string body : {R"({"username":"eve","durationSecs":0,"reason":"r1"})",
                                 R"({"ipAddress":"10.20.30.40","reason":"r2"})"}) {
    const std::string banned = call("POST", "/api/v1/admin/bans", body);
    ASSERT_TRUE(banned.starts_with("HTTP/1.1 201 ")) << banned;
  }

  for (const std::string path : {"/api/v1/admin/channels", "/api/v1/admin/bans"}) {
    SCOPED_TRACE(path);
    const std::string documented = documented_row(answers_cell(doc_, "GET", path));
    ASSERT_FALSE(documented.empty()) << "no rows {...} in the row of GET " << path;
    const std::string body = http_body(call("GET", path));
    const std::string row = first_row(body);
    ASSERT_FALSE(row.empty()) << body;
    EXPECT_EQ(MemberPaths::of(documented), MemberPaths::of(row)) << documented << "\n" << body;
  }

  // The half a ban leaves out, as the row says it reads, on the ban of each half alone.
  const std::string cell = answers_cell(doc_, "GET", "/api/v1/admin/bans");
  const std::string bans = http_body(call("GET", "/api/v1/admin/bans"));
  struct Half {
    std::string phrase;  // the row's words before the member they name
    std::string present; // the member the ban does name
  };
  for (const Half& half : {Half{"a ban of a name alone answers", R"("username":"eve")"},
                           Half{"one of an address alone", R"("ipAddress":"10.20.30.40")"}}) {
    const std::string missing = quoted_after(cell, half.phrase);
    ASSERT_FALSE(missing.empty()) << "the bans row says nothing after \"" << half.phrase << "\"";
    const std::size_t at = bans.find(half.present);
    ASSERT_NE(at, std::string::npos) << bans;
    const std::size_t row_start = bans.rfind('{', at);
    const std::string row = bans.substr(row_start, bans.find('}', at) - row_start);
    EXPECT_NE(row.find(missing), std::string::npos) << half.phrase << " " << missing << ": " << row;
  }
}

// With a password the readiness route wants a session as the row says, and the route the
// row gives a probe without one answers all the same.
TEST_F(AdminApiDocumentEndToEnd, ReadinessBehindAPasswordAndWhatAProbeAsks) {
  const std::string cell = answers_cell(doc_, "GET", "/api/v1/ready");
  static const std::regex refusal(R"((\d{3}) `([a-z_]+)` without one)");
  static const std::regex probe(R"(asks `GET (/api/v1/[a-z/]+)` instead, which answers (\d{3}))");
  std::smatch refused;
  std::smatch asked;
  ASSERT_TRUE(std::regex_search(cell, refused, refusal)) << cell;
  ASSERT_TRUE(std::regex_search(cell, asked, probe)) << cell;

  const std::string set = set_admin_password(admin_port_, "document pass 7");
  ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
  const std::string ready = call("GET", "/api/v1/ready");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 " + refused[1].str() + " ")) << ready;
  EXPECT_EQ(http_body(ready), R"({"error":")" + refused[2].str() + R"("})");
  const std::string probed = call("GET", asked[1].str());
  EXPECT_TRUE(probed.starts_with("HTTP/1.1 " + asked[2].str() + " ")) << probed;
  EXPECT_NE(http_body(probed).find(R"("authenticated":false)"), std::string::npos) << probed;

  const std::string signed_in = admin_sign_in(admin_port_, "document pass 7");
  ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
  session_ = admin_session_lines(signed_in);
  EXPECT_EQ(http_body(call("GET", "/api/v1/ready")), R"({"ready":true})");
}

// The statistics name their units: the processor in percent of all the machine's
// processors, the memory in bytes, which the server's resident memory bears out.
TEST_F(AdminApiDocumentEndToEnd, StatisticsAreInTheUnitsTheRowsName) {
  const std::string statistics = answers_cell(doc_, "GET", "/api/v1/statistics");
  EXPECT_NE(statistics.find("`cpuAverage` and `cpuMaximum` in percent of all the machine's "
                            "processors"),
            std::string::npos)
      << statistics;
  EXPECT_NE(statistics.find("`memoryAverage` and `memoryMaximum` the resident memory in bytes"),
            std::string::npos)
      << statistics;
  const std::string history = answers_cell(doc_, "GET", "/api/v1/dashboard/history");
  EXPECT_NE(history.find("`cpu_percent`, the server process's processor use in percent of all "
                         "the machine's processors"),
            std::string::npos)
      << history;

  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    body = http_body(call("GET", "/api/v1/statistics?range=24h"));
    if (body.find(R"("memoryAverage":)") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  const std::string memory = between(body, R"("memoryMaximum":)", ',');
  ASSERT_FALSE(memory.empty()) << body;
  // The resident memory the system counts for the server, in bytes.
  std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
  double resident = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      resident = std::stod(line.substr(6)) * 1024;
    }
  }
  ASSERT_GT(resident, 0);
  const double reported = std::stod(memory);
  EXPECT_GT(reported, resident / 4) << body;
  EXPECT_LT(reported, resident * 4) << body;
}

// The history's forms: both parameters required, and the form the row gives for the
// newest entries answers them, whose ids a script reads from the log file.
TEST_F(AdminApiDocumentEndToEnd, TheNewestOperationLogEntriesAsTheRowReadsThem) {
  const std::string cell = route_row(doc_, "GET", "/api/v1/logs/history");
  static const std::regex newest(R"(The newest 100: `\?(before=<run>:(\d+)&limit=100)`)");
  std::smatch form;
  ASSERT_TRUE(std::regex_search(cell, form, newest)) << cell;

  // Entries of this run: bans made through the page's API.
  for (int n = 0; n < 3; ++n) {
    const std::string made = call("POST", "/api/v1/admin/bans",
                                  R"({"username":"user)" + std::to_string(n) + R"(","reason":"r"})");
    ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  }
  // The newest line of the file, once it holds the last ban's entry.
  std::string newest_id;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (newest_id.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = operation_log_lines(root_);
    for (const std::string& line : lines) {
      if (line.find(R"("action":"admin.ban.add")") != std::string::npos &&
          line.find("user2") != std::string::npos) {
        newest_id = between(lines.back(), R"({"id":")", '"');
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(newest_id.empty());
  const std::string run = newest_id.substr(0, newest_id.find(':'));

  std::string query = form[1];
  query.replace(query.find("<run>"), 5, run);
  const std::string answer = call("GET", "/api/v1/logs/history?" + query);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const std::string events = http_body(answer);
  const std::size_t last = events.rfind(R"({"id":")");
  ASSERT_NE(last, std::string::npos) << events;
  EXPECT_EQ(between(events.substr(last), R"({"id":")", '"'), newest_id) << events;
  EXPECT_NE(events.find("user0"), std::string::npos) << events;

  // Each parameter alone is refused as the row says; another run's id finds nothing.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"?limit=100", R"({"error":"invalid_before"})"},
      {"?before=" + newest_id, R"({"error":"invalid_limit"})"},
      {"?before=" + newest_id + "&limit=1001", R"({"error":"invalid_limit"})"},
  };
  for (const auto& [what, body] : refusals) {
    const std::string refused = call("GET", "/api/v1/logs/history" + what);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << what << ": " << refused;
    EXPECT_EQ(http_body(refused), body) << what;
  }
  const std::string other_run = run == "1" ? "2" : "1";
  EXPECT_EQ(http_body(call("GET", "/api/v1/logs/history?before=" + other_run + ":" + form[2].str() +
                                      "&limit=100")),
            R"({"events":[],"hasEarlier":false})");
}

} // namespace
} // namespace kestrum::e2e
