#pragma once

// `inventory-vantrel --source <absolute-path>`: the read-only listing of an installation
// folder (import/folder/vantrel_inventory.hpp) and its two printers.
//
// Standard output: "root=" + the canonical root in debug form, then one line per entry,
// fields separated by tabs:
//   path=<debug> type=<option kind> size=<option n> modified=<option SystemTime>
//   sha256=<option quoted> symlink= escape= unreadable= suspected_secret_by_filename=
// where an option is "None" or "Some(value)" and a time is "SystemTime { intervals: N }"
// (100 ns since 1601). A debug text is quoted with \\ \" \t \r \n \0 escaped, other
// control characters as \u{hex} and bytes that are not UTF-8 as \x{hex}.
// A root that cannot be used prints one standard-error line
// {"stage":"inventory-vantrel","error":"selected-root-unreadable"} (or
// "selected-root-not-directory") and nothing on standard output.

#include <string>
#include <string_view>

#include "import/folder/vantrel_inventory.hpp"

namespace kestrum {

// Exit code: 0 after the report, 1 when the root cannot be used, 2 for a relative path.
[[nodiscard]] int inventory_vantrel_command(const std::string& source);

void print_inventory_listing(const InstallationInventory& inventory);
// Returns the exit code 1.
int print_inventory_error(InventoryRootFailure failure);

// The quoted debug form of a path's bytes.
[[nodiscard]] std::string path_debug_text(std::string_view bytes);

} // namespace kestrum
