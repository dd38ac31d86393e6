#pragma once

// GET and PUT /api/v1/settings/ui-locale: the language of the administration page, for
// everybody. Both answer {"revision", "locale"} with an ETag of the revision in double
// quotes; GET creates the default row ("ja", revision 1) when there is none.
//
// PUT takes {"locale"} and If-Match with the stored revision, and switches the live UI
// language at once:
//   401 (empty)                       no administrator
//   428 "if_match_required"           no usable If-Match
//   400 "invalid_ui_locale"           not "ja", "en" or an installed language file's name
//                                     (exactly: "fr" for fr.lng, never for fr.LNG)
//   412 "revision_conflict"           another revision is stored
//   503 "ui_locale_unavailable"       the store failed
// The store work runs on the blocking-work pool.

#include <filesystem>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct UiLocaleRouteState {
  Database db;
  std::filesystem::path data_root; // holds the languages folder
  BlockingPool* pool = nullptr;
};

[[nodiscard]] AdminRouter ui_locale_router(UiLocaleRouteState state);

} // namespace kestrum
