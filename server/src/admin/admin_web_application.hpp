#pragma once

// The router's fallback: the administration page for its files, for "/" and for the
// application's views (paths under "/admin/" whose last segment has no dot), 404
// "not_found" for everything else. The method is not looked at.
//
// A path (as received, still percent-encoded, without the query; empty counts as "/")
// is refused when it does not begin with "/", holds a backslash, "//", "?" or "#",
// holds "%2e", "%2f" or "%5c" in any letter case, or has a "." or ".." segment. A
// refused path answers the same 404 as an unknown one, so nothing tells which rule
// refused it. Then: "/api" and "/api/..." are the API's (404 here, never the page); "/"
// is the page; a file's path (byte for byte, letter case included) is that file;
// "/admin/" and below with no dot in the last segment is the page.
//
// Files and page carry content-type, cache-control ("no-cache" for the page, a year and
// immutable for the tagged files), content-security-policy, x-content-type-options and
// referrer-policy, in that order. Pure and thread-safe.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "admin/admin_web_assets.hpp"

namespace kestrum {

enum class AdminPathKind : unsigned char { Asset, Page, Api, Rejected };

struct AdminPathResolution {
  AdminPathKind kind = AdminPathKind::Rejected;
  const AdminWebAsset* asset = nullptr; // the file for Asset and Page
};

[[nodiscard]] AdminPathResolution resolve_admin_path(std::string_view path,
                                                     std::span<const AdminWebAsset> assets);

// 200 with the file and its headers.
[[nodiscard]] AdminResponse admin_asset_response(const AdminWebAsset& asset);

// The fallback handler over admin_web_assets().
[[nodiscard]] boost::asio::awaitable<AdminResponse> admin_web_fallback(AdminRequest request);

} // namespace kestrum
