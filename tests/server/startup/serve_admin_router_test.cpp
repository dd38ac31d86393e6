#include "startup/serve_admin_router.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include "admin/admin_state.hpp"
#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/source_tree.hpp"

namespace kestrum {
namespace {

// The path the test gives --shutdown-path; the document writes it as <--shutdown-path>.
constexpr std::string_view kShutdownPath = "/stop-this-server";

using RouteEntry = AdminRouter::RouteEntry;

std::filesystem::path admin_api_document() {
  return testing::source_file("docs/ADMIN-API.md");
}

// The rows of the document's route tables: a row whose first cell is a method and whose
// second is a path in backquotes.
std::string admin_api_text() {
  std::ifstream file(admin_api_document());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::set<RouteEntry> documented_routes(const std::string& text) {
  static const std::regex row(R"(^\| *(GET|POST|PUT|PATCH|DELETE) *\| *`([^`]+)`)");
  std::set<RouteEntry> routes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) {
      std::string path = match[2];
      if (path == "<--shutdown-path>") {
        path = kShutdownPath;
      }
      routes.insert(RouteEntry{path, match[1]});
    }
  }
  return routes;
}

std::string listing(const std::vector<RouteEntry>& routes) {
  std::string text;
  for (const RouteEntry& route : routes) {
    text += "  " + route.method + " " + route.pattern + "\n";
  }
  return text;
}

// The router of a server whose service has every part absent: the groups are mounted
// all the same, so it is the table a running server serves.
std::vector<RouteEntry> served_routes() {
  testing::ScratchDir dir;
  auto database = Database::open(dir.file("main.sqlite"));
  EXPECT_TRUE(database.has_value());
  if (!database) {
    return {};
  }
  boost::asio::io_context io;
  BlockingPool pool(2);
  auto worker = start_metric_worker(io.get_executor(), pool, *database, 2);
  EXPECT_TRUE(worker.has_value());
  const auto ready = std::make_shared<std::atomic<bool>>(true);
  auto state = build_admin_state(
      ready, [] { return std::optional<std::string>("host"); },
      [] { return std::optional<std::string>("UTC"); }, default_admin_bootstrap_config());
  EXPECT_TRUE(state.has_value());
  if (!worker || !state) {
    return {};
  }
  const auto shutdown = make_shutdown_watch();
  const boost::asio::ip::tcp::endpoint bound(boost::asio::ip::make_address("127.0.0.1"), 38080);
  auto router = serve_admin_router(ServeAdminRouterInputs{
      .state = std::move(*state),
      .ready = ready,
      .pool = &pool,
      .executor = io.get_executor(),
      .database = *database,
      .data_root = dir.path(),
      .service = std::make_shared<const OpenNapService>(*database),
      .shutdown_path = std::string(kShutdownPath),
      .shutdown = shutdown,
      .metric_worker = *worker,
      .access = std::make_shared<AdminAccessState>(AdminAccess{false, AdminExposure::Loopback, bound}),
      .address = std::make_shared<AdminAddressWatch>(bound),
      .restart = make_restart_hook(shutdown).action,
      .https = {},
      .hub = nullptr,
      .available_update = nullptr,
      .detected_external_address = nullptr,
  });
  EXPECT_TRUE(router.has_value()) << router.error();
  return router ? router->route_table() : std::vector<RouteEntry>{};
}

// docs/ADMIN-API.md lists each method of each route the server serves, and nothing else:
// a route added without its row, or a row left behind by a route taken away, fails here
// with the rows to mend.
TEST(ServeAdminRouter, TheAdministrationApiDocumentListsEveryRouteTheServerServes) {
  std::ifstream file(admin_api_document());
  ASSERT_TRUE(file) << admin_api_document() << " (set KESTRUM_SOURCE_DIR to the worktree)";
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::set<RouteEntry> documented = documented_routes(text);
  const std::vector<RouteEntry> served = served_routes();
  ASSERT_FALSE(served.empty());

  std::vector<RouteEntry> undocumented;
  for (const RouteEntry& route : served) {
    if (!documented.contains(route)) {
      undocumented.push_back(route);
    }
  }
  std::vector<RouteEntry> not_served;
  for (const RouteEntry& route : documented) {
    if (!std::binary_search(served.begin(), served.end(), route)) {
      not_served.push_back(route);
    }
  }
  EXPECT_TRUE(undocumented.empty()) << "served, without a row in docs/ADMIN-API.md:\n"
                                    << listing(undocumented);
  EXPECT_TRUE(not_served.empty()) << "rows of docs/ADMIN-API.md the server does not serve:\n"
                                  << listing(not_served);
}

// A settings page: a GET route directly below one of the two settings prefixes.
bool is_settings_page(const RouteEntry& route) {
  if (route.method != "GET") {
    return false;
  }
  for (const std::string_view prefix : {"/api/v1/admin/settings/", "/api/v1/settings/"}) {
    if (route.pattern.starts_with(prefix) &&
        route.pattern.find('/', prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The rows of the document's "Settings pages" table: the page's path (its name below
// /api/v1/admin/settings/, or a whole path), its "Applies" cell and its "Sent back
// unchanged" cell.
std::map<std::string, std::pair<std::string, std::string>>
documented_settings_pages(const std::string& text) {
  static const std::regex row(R"(^\|[^|]*\| *`([^`]+)` *\| *([^|]*[^ |]) *\| *([^|]*[^ |]) *\|$)");
  std::map<std::string, std::pair<std::string, std::string>> pages;
  bool in_table = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) {
      in_table = line == "## Settings pages";
    } else if (std::smatch match; in_table && std::regex_search(line, match, row)) {
      const std::string name = match[1];
      pages[name.starts_with('/') ? name : "/api/v1/admin/settings/" + name] = {match[2], match[3]};
    }
  }
  return pages;
}

// The words an "Applies" cell starts with, a note after a colon allowed.
std::string applies_words(const std::string& cell) {
  return cell.substr(0, cell.find(':'));
}

// The document's "Settings pages" table has a row for each settings page the server
// serves and for nothing else, and its "Applies" cell says when a save takes effect: a
// page the server takes no PUT for is "read only", every other one "at once" or "at the
// next start" (the end-to-end tests see which, AdminSettingsRoundTripEndToEnd), as its
// "Sent back unchanged" cell says "read only" or what the revision does.
TEST(ServeAdminRouter, TheSettingsPagesTableListsEveryPageAndWhenItApplies) {
  const std::string text = admin_api_text();
  ASSERT_FALSE(text.empty()) << admin_api_document() << " (set KESTRUM_SOURCE_DIR to the worktree)";
  const std::map<std::string, std::pair<std::string, std::string>> documented =
      documented_settings_pages(text);
  const std::vector<RouteEntry> routes = served_routes();
  std::set<std::string> served;
  std::set<std::string> written;
  for (const RouteEntry& route : routes) {
    if (is_settings_page(route)) {
      served.insert(route.pattern);
    } else if (route.method == "PUT") {
      written.insert(route.pattern);
    }
  }
  ASSERT_FALSE(served.empty());

  for (const std::string& page : served) {
    EXPECT_TRUE(documented.contains(page))
        << page << " is served without a row in docs/ADMIN-API.md's settings pages";
  }
  for (const auto& [page, cells] : documented) {
    const auto& [cell, unchanged] = cells;
    EXPECT_TRUE(served.contains(page)) << "docs/ADMIN-API.md's settings pages list " << page
                                       << ", which the server does not serve";
    const std::string words = applies_words(cell);
    if (written.contains(page)) {
      EXPECT_TRUE(words == "at once" || words == "at the next start")
          << page << ": docs/ADMIN-API.md says \"" << cell << "\" of a page that takes a PUT";
      EXPECT_TRUE(unchanged == "same revision" || unchanged == "new revision" ||
                  unchanged == "no revision")
          << page << ": docs/ADMIN-API.md says \"" << unchanged << "\" of a page that takes a PUT";
    } else {
      EXPECT_EQ(words, "read only") << page << ": the server takes no PUT for it";
      EXPECT_EQ(unchanged, "read only") << page << ": the server takes no PUT for it";
    }
  }
}

} // namespace
} // namespace kestrum
