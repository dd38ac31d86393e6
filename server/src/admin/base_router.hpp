#pragma once

// The base route group, mounted in every configuration: the readiness probe, the
// bootstrap document the page reads first, and the fallback to the page
// (admin_web_application.hpp).
//
//   GET /api/v1/ready   {"ready":bool}, 200 when set, 503 while not
//   GET /api/v1/status  the bootstrap document, or 503 "bootstrap_unavailable" without
//                       a bootstrap
//
// The bootstrap document, compact, members in this order: serverHostname (the
// machine's), serverTimezone, serverVersion, locale (the stored UI locale when a
// settings store is attached and it reads, else the default), locales (the built-in
// ones, then the installed UI language files), localeNames (each locale's own name, else
// its code), localeEntries (only for a locale other than "ja" and "en" whose language
// file loads: its texts), retentionDays, routes [{id, path, labelKey}], listPolicy
// {defaultPageSize, allowedPageSizes, refreshIntervalsSeconds,
// operationLogDisplayLimit}, serverCommit (core/build_commit.hpp: the commit the build
// came from, or "unknown"), and last, only with an OpenNap service, serverName and
// savedServerName (the OpenNap server's name as it runs, and as saved, which applies at
// the next start); members are added at the end, so that what came before keeps its
// place. The stored locale is read on the blocking pool; a stored locale that cannot be
// used keeps the default and writes one "KESTRUM_ADMIN_UI_LOCALE_DEGRADED error=<kind>"
// line.

#include <atomic>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "admin/admin_router.hpp"
#include "admin/admin_state.hpp"
#include "async/blocking_pool.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {

// What the bootstrap document shows of the locales, as read for one request.
struct AdminLocaleView {
  std::string locale;
  std::vector<std::string> file_locales; // installed UI language files, sorted
  // The texts of `locale`'s language file, when `locale` is one.
  std::shared_ptr<const UiTextTable> entries;
};

// Reads the stored locale and the installed files (blocking).
[[nodiscard]] AdminLocaleView read_admin_locale_view(const AdminState& state);

[[nodiscard]] std::string admin_bootstrap_document(const AdminBootstrap& bootstrap,
                                                   const AdminLocaleView& locales);

// `state` absent: the status route answers 503. `pool` runs the database reads.
[[nodiscard]] AdminRouter base_router(std::optional<AdminState> state,
                                      std::shared_ptr<const std::atomic<bool>> ready,
                                      BlockingPool& pool);

} // namespace kestrum
