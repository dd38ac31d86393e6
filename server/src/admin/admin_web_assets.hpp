#pragma once

// The administration page's files, built from web/ into the program (the build runs
// esbuild and scripts/embed-web-assets, which tags each name under /assets/ with its
// content's SHA-256): index.html, the index script and style sheet, the seven view
// scripts and one font. The bytes are constant data of the program, served without
// copying.

#include <span>
#include <string_view>

namespace kestrum {

struct AdminWebAsset {
  std::string_view path; // "/index.html" or "/assets/<stem>.<16 hex>.<extension>"
  std::string_view content_type;
  std::string_view body;
};

// The eleven files, index.html last.
[[nodiscard]] std::span<const AdminWebAsset> admin_web_assets() noexcept;

} // namespace kestrum
