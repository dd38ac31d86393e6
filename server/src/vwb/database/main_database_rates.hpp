#pragma once

// What the backup exchange reads of the main database ("main.sqlite"): the time constant
// of the online-rate rule, the time the server was last known to run, and the users'
// online rates. Each call opens its own read-only connection (read-only and no-mutex
// flags, no pragmas) and closes it before returning. Blocking; any thread.
//
// The online-rate rule is project_stored_online_rate (persistence/accounts/online_rate.hpp): a
// rate r last settled at u in state x (1 online, 0 offline) is, at a time t after u,
// x(1 - e) + r e with e = exp(-(t - u) / (days x 86400)), clamped to 0..1.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "persistence/accounts/online_rate.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The main database at `path`, opened read-only with no pragmas.
[[nodiscard]] std::expected<Connection, SqliteError>
open_main_read_only(const std::filesystem::path& path);

// What closing the device rates at open needs.
struct VwbRateClosingInputs {
  std::optional<std::int64_t> last_alive;
  std::uint32_t days = kDefaultOnlineRateWindowDays;

  friend bool operator==(const VwbRateClosingInputs&, const VwbRateClosingInputs&) = default;
};

// The last-alive time and the time constant. A failure of the connection or of either
// read writes "KESTRUM_VWB_BACKUP_DEGRADED stage=last-alive error_id=sqlite error=<text>"
// and gives no last-alive time and 7 days.
[[nodiscard]] VwbRateClosingInputs
read_rate_closing_inputs(const std::filesystem::path& main_database_path);

// The time constant in days. A failure writes "KESTRUM_VWB_BACKUP_DEGRADED
// stage=time-constant error_id=sqlite error=<text>" and gives 7.
[[nodiscard]] std::uint32_t online_rate_days(const std::filesystem::path& main_database_path);

// Each username key's online rate brought to `now`; 0 for a key without a rate row (or
// without an account). A failure gives its text instead, never part of the map.
[[nodiscard]] std::expected<std::map<std::string, double>, std::string>
read_user_online_rates(const std::filesystem::path& main_database_path,
                       std::span<const std::string> username_keys, std::int64_t now);

} // namespace kestrum
