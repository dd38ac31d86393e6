#pragma once

// PUT /api/v1/admin/settings/filename-blocklist: replaces the file-name block list and
// sets its switch. Unlike the other settings pages its If-Match is the list's own
// revision (what the GET of the path shows; the family revision layer leaves the path
// alone), so a save of another settings page never stales it.
//
// In this order, the first failing step answering:
//   401 (empty)                                   no administrator
//   500 (plain text)                              no settings control or block list
//   415 / 413 / 400 / 422 (plain)                 the body reader
//   428 "if_match_required"                       no usable If-Match
//   400 "invalid_filename_blocklist_settings"     a rule blank once trimmed
//   400 "filename_block_rule_too_short"           a trimmed rule of one character
//   412 "revision_conflict"                       If-Match is not the list's revision
//   503 "filename_blocklist_settings_unavailable" the list cannot be stored (nothing
//                                                 changed), or the switch below fails
//   200                                           {revision, rules, enabled}: the list's
//                                                 new revision and rules as stored
// The rules are replaced first (FilenameBlockList::replace_rules: trimmed, repeats
// dropped, the first failing rule deciding). Then the switch is stored in the settings
// under the revision just loaded: a settings save of another page in between makes the
// apply reload and try again, up to five attempts, so only a store that keeps failing
// answers 503, with the new rules in force and the switch as it was. The live switch
// follows once the settings are stored. The store steps run on the blocking-work pool.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter filename_blocklist_write_route(SettingsRouteState state);

} // namespace kestrum
