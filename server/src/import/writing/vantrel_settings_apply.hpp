#pragma once

// The planned settings of an import written into the stores of a target database that
// is not in service (a staged copy), store by store in a fixed order. Each store is
// read again first and must still hold what the plan's snapshot of the target recorded;
// otherwise the apply stops with TargetChanged naming the store ("open-nap-settings",
// "registered-channels", "channel-policy", "points", "link-settings", "linked-servers",
// "vantrel-compat", "log-settings"). Writes made before a failure stay: the caller
// discards the whole copy. Every write is made by "vantrel-import". Blocking.

#include <expected>
#include <string>
#include <vector>

#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_settings_plan.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "links/store/linked_server_writes.hpp"
#include "observability/log_settings.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

inline constexpr std::string_view kVantrelImportUpdater = "vantrel-import";

// The link settings the plan runs with: the target's, with the installation's link
// switches, redirect switch and redirect (meta) ports.
[[nodiscard]] LinkRuntimeSettings planned_link_settings(const VantrelImportPlan& plan);

// The log output settings the plan runs with: the target's, with the installation's
// three log switches, and every administrator notice mode the installation's user
// mode does not show hidden.
[[nodiscard]] LogOutputSettings planned_log_output(const VantrelImportPlan& plan);

// A planned linked server as the link store writes it: no reconnect interval of its own
// gives 60 seconds, a forced address is its dotted text.
[[nodiscard]] LinkedServerDefinition linked_server_definition(const PlannedLinkedServer& planned);

// `user_id_blacklist`: the planned fragments (repeats already dropped). Without
// `with_linked_servers` the planned servers are left to the caller (an import whose
// links are a target of their own writes them with the users), and the target may hold
// servers.
[[nodiscard]] std::expected<void, VantrelImportError>
apply_imported_settings(const VantrelImportPlan& plan,
                        const std::vector<std::string>& user_id_blacklist, const Database& target,
                        bool with_linked_servers = true);

} // namespace kestrum
