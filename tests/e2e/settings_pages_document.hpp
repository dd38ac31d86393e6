#pragma once

// The "Settings pages" table of docs/ADMIN-API.md, as the end-to-end tests read it: one
// row for each settings page the server serves (a check of the server tests keeps the
// table equal to the route table), with the page's path, its "Applies" cell and what its
// revision does when its document is sent back unchanged.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace kestrum::e2e {

struct DocumentedSettingsPage {
  std::string path;    // the name of the table below /api/v1/admin/settings/, or its own path
  std::string applies; // the "Applies" cell
  // The "Sent back unchanged" cell: "same revision", "new revision", "no revision" or
  // "read only".
  std::string unchanged;
};

inline std::vector<DocumentedSettingsPage> documented_settings_pages() {
  static const std::regex row(R"(^\|[^|]*\| *`([^`]+)` *\| *([^|]*[^ |]) *\| *([^|]*[^ |]) *\|$)");
  std::ifstream doc(std::filesystem::path(KESTRUM_E2E_SOURCE_DIR) / "../../docs/ADMIN-API.md");
  std::vector<DocumentedSettingsPage> pages;
  bool in_table = false;
  for (std::string line; std::getline(doc, line);) {
    std::smatch match;
    if (line.starts_with("## ")) {
      in_table = line == "## Settings pages";
    } else if (in_table && std::regex_search(line, match, row)) {
      const std::string name = match[1];
      pages.push_back(
          {name.starts_with('/') ? name : "/api/v1/admin/settings/" + name, match[2], match[3]});
    }
  }
  return pages;
}

} // namespace kestrum::e2e
