/*
 * Maps a raw request path to one of the embedded files and answers with it. The handler resolves
 * the path first and then looks only at the asset pointer: null gives the 404, whatever the kind.
 * The order of the checks in between matters, since refusals come before the API prefix, and exact
 * files come before the views.
 */
#include "admin/admin_web_application.hpp"

#include <algorithm>

#include "admin/web_request_checks.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kPagePath = "/index.html";
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
    "script-src 'self'; frame-ancestors 'none'";

const AdminWebAsset* find_asset(std::span<const AdminWebAsset> assets, std::string_view path) {
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [path](const AdminWebAsset& a) { return a.path == path; });
  return found == assets.end() ? nullptr : &*found;
}

bool refused(std::string_view path) {
  if (!path.starts_with('/')) {
    return true;
  }
  if (path.find_first_of("\\?#") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return true;
  }
  // Nothing is decoded here; the escapes are searched for in a lowercase copy, so "/a%2Fb" and
  // "/a%2fb" are both refused.
  const std::string lower = encoding::ascii_lowercase(path);
  for (const std::string_view escaped : {"%2e", "%2f", "%5c"}) {
    if (lower.find(escaped) != std::string::npos) {
      return true;
    }
  }
  return path_has_dot_segment(lower);
}

} // namespace

AdminPathResolution resolve_admin_path(std::string_view path,
                                       std::span<const AdminWebAsset> assets) {
  if (path.empty()) {
    path = "/";
  }
  if (refused(path)) {
    return {};
  }
  // "/apix" does not match and goes on to the file lookup.
  if (path == "/api" || path.starts_with("/api/")) {
    return {AdminPathKind::Api, nullptr};
  }
  const AdminWebAsset* page = find_asset(assets, kPagePath);
  if (path == "/") {
    // Without a page among the assets the kind is Rejected, so Asset is returned only with a
    // non-null pointer.
    return {page != nullptr ? AdminPathKind::Asset : AdminPathKind::Rejected, page};
  }
  if (const AdminWebAsset* asset = find_asset(assets, path)) {
    return {AdminPathKind::Asset, asset};
  }
  // "/admin/logs/today" ends in "today" and gets the page, while an unknown "/admin/app.js" has a
  // dot and stays a 404 instead of receiving HTML. "/admin/" has an empty last segment and gets
  // the page.
  if (path.starts_with("/admin/") &&
      path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos && page != nullptr) {
    return {AdminPathKind::Page, page};
  }
  return {};
}

AdminResponse admin_asset_response(const AdminWebAsset& asset) {
  AdminResponse response;
  response.headers.reserve(5);
  response.headers.emplace_back("content-type", asset.content_type);
  // The page keeps its path when its content changes, so caches must revalidate it; the other
  // paths carry a content hash.
  response.headers.emplace_back("cache-control", asset.path == kPagePath
                                                     ? "no-cache"
                                                     : "public,max-age=31536000,immutable");
  response.headers.emplace_back("content-security-policy", kContentSecurityPolicy);
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("referrer-policy", "no-referrer");
  response.static_body = asset.body;
  return response;
}

boost::asio::awaitable<AdminResponse> admin_web_fallback(AdminRequest request) {
  const AdminPathResolution resolved = resolve_admin_path(request.path, admin_web_assets());
  if (resolved.asset != nullptr) {
    co_return admin_asset_response(*resolved.asset);
  }
  co_return AdminResponse::error(404, "not_found");
}

} // namespace kestrum
