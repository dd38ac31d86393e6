/*
 * Checks the table of web files behind the administration pages, the rules that map a request path
 * to them, and the HTTP answers that result. File names carry a hash of the content and files
 * refer to each other by those names, so the tests find a file by its stem and recompute the hash
 * instead of spelling names out. resolve_admin_path sorts a path into page, file, API or rejected,
 * and admin_web_fallback is expected to answer in line with that.
 */
#include "admin/admin_web_application.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

// The first 8 digest bytes give 16 hex digits, high half first: the byte 0x3f is written as "3f".
std::string web_test_sha256_prefix(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Relies on the page being the last entry of the table.
std::string web_test_page_path() {
  return std::string(admin_web_assets().back().path);
}

// The path of the file whose name starts with `stem`.
std::string web_test_asset(std::string_view stem) {
  // The dot after the stem keeps a short stem from matching a longer name. The first match counts,
  // so "index" would find the style sheet, which stands before the script of the same stem.
  for (const AdminWebAsset& asset : admin_web_assets()) {
    if (asset.path.starts_with("/assets/" + std::string(stem) + ".")) {
      return std::string(asset.path);
    }
  }
  return "";
}

TEST(AdminWebApplication, TheElevenFilesAreNamedByTheirContent) {
  const auto assets = admin_web_assets();
  ASSERT_EQ(assets.size(), 11u);
  const std::regex tagged(R"(/assets/([a-z0-9-]+)\.([0-9a-f]{16})\.(js|css|woff2))");
  std::vector<std::string> stems;
  for (const AdminWebAsset& asset : assets) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_FALSE(asset.body.empty());
    // The page keeps a fixed name, so there is no hash in it to check.
    if (asset.path == "/index.html") {
      EXPECT_EQ(asset.content_type, "text/html; charset=utf-8");
      continue;
    }
    std::match_results<std::string_view::const_iterator> parts;
    ASSERT_TRUE(std::regex_match(asset.path.begin(), asset.path.end(), parts, tagged));
    // The hash covers the body as served, with the names of other files already in it. A changed
    // channels script therefore gets a new name, which changes the index script and its name as
    // well.
    EXPECT_EQ(parts[2].str(), web_test_sha256_prefix(asset.body));
    stems.push_back(parts[1].str() + "." + parts[3].str());
    const std::string extension = parts[3].str();
    EXPECT_EQ(asset.content_type, extension == "js"    ? "text/javascript; charset=utf-8"
                                  : extension == "css" ? "text/css; charset=utf-8"
                                                       : "font/woff2");
  }
  EXPECT_EQ(stems, (std::vector<std::string>{
                       "ban-list.js", "channels.js", "guild.js", "index.css", "index.js",
                       "link-servers.js", "live-log-view.js", "online-users.js",
                       "outfit-latin-800.woff2", "registered-users.js"}));

  // The page names the index script and style sheet by their served paths, and the
  // index script the view scripts: no "@asset/" name is left.
  const std::string_view page = assets.back().body;
  EXPECT_NE(page.find(R"(<div id="app"></div>)"), std::string_view::npos);
  for (const AdminWebAsset& asset : assets) {
    EXPECT_EQ(asset.body.find("@asset/"), std::string_view::npos) << asset.path;
  }
  const auto index_script = std::find_if(assets.begin(), assets.end(), [](const AdminWebAsset& a) {
    return a.path.starts_with("/assets/index.") && a.path.ends_with(".js");
  });
  const auto style = std::find_if(assets.begin(), assets.end(), [](const AdminWebAsset& a) {
    return a.path.ends_with(".css");
  });
  ASSERT_NE(index_script, assets.end());
  ASSERT_NE(style, assets.end());
  EXPECT_NE(page.find(index_script->path), std::string_view::npos);
  EXPECT_NE(page.find(style->path), std::string_view::npos);
  EXPECT_NE(style->body.find(web_test_asset("outfit-latin-800")), std::string_view::npos);
  EXPECT_NE(index_script->body.find(web_test_asset("channels")), std::string_view::npos);
}

TEST(AdminWebApplication, ResolvesPathsByTheirRules) {
  const auto assets = admin_web_assets();
  const std::string channels = web_test_asset("channels");
  // The prefix "/assets/" fills positions 0 to 7, so position 9 is the second letter of the name:
  // channels becomes cHannels, which shows that letter case counts.
  std::string upper_case = channels;
  upper_case[9] = static_cast<char>(upper_case[9] - 'a' + 'A');
  struct Case {
    std::string path;
    AdminPathKind kind;
  };
  // Under /admin/ a dot matters in the last segment: /admin/a.b/c is a page, while /admin/logo.png
  // is rejected. The prefixes differ at their end: /api counts without a slash, /admin does not,
  // and /apix is not under /api. Encoded dots and slashes, backslashes, doubled slashes and dot
  // segments are rejected rather than normalised.
  const std::vector<Case> cases{
      {"", AdminPathKind::Asset},
      {"/", AdminPathKind::Asset},
      {"/index.html", AdminPathKind::Asset},
      {channels, AdminPathKind::Asset},
      {upper_case, AdminPathKind::Rejected},
      {"/admin/", AdminPathKind::Page},
      {"/admin/users/online", AdminPathKind::Page},
      {"/admin/a.b/c", AdminPathKind::Page},
      {"/admin/logo.png", AdminPathKind::Rejected},
      {"/admin", AdminPathKind::Rejected},
      {"/api", AdminPathKind::Api},
      {"/api/v1/nothing-here", AdminPathKind::Api},
      {"/apix", AdminPathKind::Rejected},
      {"/assets/%2e%2e/index.html", AdminPathKind::Rejected},
      {"/assets/%2E%2E/index.html", AdminPathKind::Rejected},
      {"/admin/a%2Fb", AdminPathKind::Rejected},
      {"/admin/%5cwin", AdminPathKind::Rejected},
      {"/admin//users", AdminPathKind::Rejected},
      {"//admin/users", AdminPathKind::Rejected},
      {"/admin/\\users", AdminPathKind::Rejected},
      {"/admin/./users", AdminPathKind::Rejected},
      {"/admin/users/..", AdminPathKind::Rejected},
      {"/api/../admin/x", AdminPathKind::Rejected},
      {"/admin/users#x", AdminPathKind::Rejected},
      {"admin/users", AdminPathKind::Rejected},
      {"/favicon.ico", AdminPathKind::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AdminPathResolution resolved = resolve_admin_path(c.path, assets);
    EXPECT_EQ(resolved.kind, c.kind);
    // The empty path and "/" are of kind Asset, yet they lead to the same page as the view paths.
    if (c.kind == AdminPathKind::Page || c.path.empty() || c.path == "/") {
      ASSERT_NE(resolved.asset, nullptr);
      EXPECT_EQ(resolved.asset->path, web_test_page_path());
    }
    if (c.kind == AdminPathKind::Rejected || c.kind == AdminPathKind::Api) {
      EXPECT_EQ(resolved.asset, nullptr);
    }
  }
}

TEST(AdminWebApplication, AnswersFilesWithTheirHeadersAndEverythingElseWithNotFound) {
  boost::asio::io_context io;
  const auto fallback = [&](std::string method, std::string path) {
    AdminRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    return testing::run_coro(io, [&] { return admin_web_fallback(std::move(request)); });
  };
  // Compared as a list, so the order of the headers is fixed too. The page has a fixed name, and
  // no-cache makes a browser ask again before reusing it, so new file names inside it are noticed.
  const std::vector<std::pair<std::string, std::string>> page_headers{
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-cache"},
      {"content-security-policy",
       "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
       "script-src 'self'; frame-ancestors 'none'"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  for (const char* path : {"/", "/admin/users/online"}) {
    const AdminResponse page = fallback("POST", path); // the method is not looked at
    EXPECT_EQ(page.status, 200u) << path;
    EXPECT_EQ(page.headers, page_headers) << path;
    EXPECT_EQ(page.static_body.data(), admin_web_assets().back().body.data()) << "not copied";
  }
  const AdminResponse font = fallback("GET", web_test_asset("outfit-latin-800"));
  EXPECT_EQ(font.header("content-type"), "font/woff2");
  // A changed font gets another path, so this one may be kept for a year: 365 days of 86400
  // seconds.
  EXPECT_EQ(font.header("cache-control"), "public,max-age=31536000,immutable");
  EXPECT_EQ(font.static_body.size(), 14048u);
  // An unknown API path and rejected page paths get the same answer.
  for (const char* path : {"/api/v1/nothing-here", "/admin/logo.png", "/admin/%2e%2e/x"}) {
    const AdminResponse missing = fallback("GET", path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_EQ(missing.body, R"({"error":"not_found"})") << path;
    EXPECT_EQ(missing.header("content-type"), "application/json") << path;
  }
}

} // namespace
} // namespace kestrum
