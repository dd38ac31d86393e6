#pragma once

// The family revision layer: on the settings pages that share the one stored OpenNap
// settings revision, clients see and send a revision of their own page's content
// instead (family_content_revision, settings_revision.hpp), so saving one page never
// makes another open page stale while two saves of one page still conflict.
//
// It acts on exactly these paths below /api/v1/admin/settings/ (no sub-path, no
// trailing slash): channel, client-blocklist, login, listener, logging,
// private-message, ban, msgserv, password-rules, user-id-blacklist,
// transfer-request-limit, search, share-limits, extended-report, minimum-share,
// update-check, startup-browser, upnp, protocol-language, level-names, announcement,
// consent, local2global, leech-history, login-notice, motd, server-name, open-nap-tls,
// vwb-backup, console. Every other request passes untouched.
//
//   GET  the handler's answer; a 200 JSON object whose "revision" is a non-negative
//        integer gets the page's content revision there, written again as compact JSON
//        with its keys in byte order
//   PUT without a usable If-Match: the handler's answer, unchanged (its 428 or body
//        refusal)
//   PUT with If-Match R: the body (up to 4 MiB; beyond, 413 with an empty body), then
//        attempts, each a look-up GET of the page (an answer other than 200 is
//        returned as it is; one without a non-negative integer revision is 500, empty),
//        412 "revision_conflict" when the page's content revision is not R, else the
//        write under the looked-up stored revision (If-Match "S"): a 412 of the handler
//        starts the next attempt, a 2xx is rewritten as for GET, anything else returned.
//        An attempt whose look-up finds S moved on since the last write (another save
//        won, of another page, since this page's content is still R) is free; after
//        five that are not, 412. So a save that lost only to other pages' saves is
//        tried until it is made or its own page changes, however many are saved at once
//   other methods: unchanged
// Look-ups and writes go to the route behind the layer with the client's services and
// administrator, so neither the middleware nor the layer sees them again; the handlers
// keep their own body limit (2 MiB, 413). The layer stores and logs nothing.

#include "admin/admin_router.hpp"

namespace kestrum {

inline constexpr std::size_t kFamilyRevisionBodyLimit = 4'194'304;

// Whether the layer acts on `path`.
[[nodiscard]] bool is_family_revision_path(std::string_view path) noexcept;

// Wraps every route of `router` registered so far in the layer and raises the body
// limit of the listed paths to what the layer reads.
void install_family_revision_layer(AdminRouter& router);

} // namespace kestrum
