#pragma once

// The server-link settings row seen as two administration views, behind the
// administration authentication:
//
//   GET/PUT /api/v1/admin/link-settings     {hubMode, syncBans, syncRegistered,
//                                           acceptRemoteUsers, syncBlocks,
//                                           maxDirectLinks (0: no limit)}; the PUT needs
//                                           the first four, keeps syncBlocks and
//                                           maxDirectLinks when absent or null, and 0
//                                           clears the limit. No revision.
//   GET/PUT /api/v1/admin/settings/redirect {redirectEnabled, redirectPorts, revision};
//                                           the PUT takes the first two only, under
//                                           If-Match: the revision is the content
//                                           revision of those two values
//                                           (settings_revision.hpp), so the same values
//                                           always give the same number.
//
// Each PUT changes its own view's fields and keeps the other view's as stored; the
// load, the revision check and the store run as one step against the other writes of
// this process, so two redirect PUTs of one revision cannot both succeed. Storing hands
// the value to the running links (LinkSettingsStore's watch). Redirect ports are stored
// without repeats (the first kept, order kept); a port 0 is refused.
//
// Errors, {"error":code}: a body refused in any way 400 invalid_request; a port 0 400
// invalid_linked_server; a redirect PUT without a usable If-Match 428 if_match_required
// (before the body is read); a stale revision 412 revision_conflict (nothing stored);
// the row unreadable or unwritable 503 linked_servers_unavailable.

#include <cstdint>
#include <memory>
#include <span>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "links/store/link_runtime_settings.hpp"

namespace kestrum {

class LinkSettingsStore;

// The content revision of the redirect view of `settings`.
[[nodiscard]] std::uint64_t redirect_settings_revision(const LinkRuntimeSettings& settings);

struct LinkSettingsRouteState {
  std::shared_ptr<const LinkSettingsStore> store; // null: every route is 503
  BlockingPool* pool = nullptr;
};

[[nodiscard]] AdminRouter link_settings_router(LinkSettingsRouteState state);

} // namespace kestrum
