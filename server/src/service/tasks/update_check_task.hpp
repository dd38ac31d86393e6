#pragma once

// The update check: 30 seconds after the start and then every hour, while the stored
// settings switch it on and name an endpoint, the update service is asked whether a
// release newer than this one exists; the answer goes to the AvailableUpdate slot that
// the administration's update status and the notification-area icon read. Switched off
// (or without an endpoint) the slot is emptied.
//
// The exchange goes through the dynamic DNS provider's client (one HTTPS client for the
// server's outside services, so its offline switch holds here too), with limits of its
// own: https only, no redirect, 15 seconds, a body of at most 64 KiB, the peer checked
// against the system trust store. Lines:
//   KESTRUM_UPDATE_CHECK_REJECTED not-https          an endpoint that is not https
//   KESTRUM_UPDATE_CHECK_DEGRADED error=<what>       no answer, a status other than 2xx,
//                                                    a body too long or unreadable
//   KESTRUM_UPDATE_CHECK_DEGRADED join error=<what>  the pool lost the job (the slot
//                                                    keeps its value)
// The endpoint's own text never reaches a line. The task ends when the service stop
// signal turns true or goes.

#include <chrono>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "persistence/database/database.hpp"
#include "service/shared/available_update.hpp"

namespace kestrum {

class BlockingPool;
class SkerrowTransport;

inline constexpr std::string_view kUpdateCheckProduct = "kestrum-server";
inline constexpr std::size_t kUpdateCheckBodyLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kUpdateCheckTimeLimit{15'000};

// Query values: ASCII letters, digits, "-", "." and "_" stay, every other byte becomes
// "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string percent_encode_query_value(std::string_view value);

// The request URL: the endpoint without its trailing "/"s, then "?product=", "&version=",
// "&os=" and "&arch=" with their encoded values.
[[nodiscard]] std::string update_check_url(std::string_view endpoint, std::string_view version,
                                           std::string_view operating_system,
                                           std::string_view architecture);

// Release order: dot-separated parts compared as unsigned decimals from the left; a part
// that is not a number counts 0, a missing part counts 0 ("1.3.20" == "1.3.20.0").
[[nodiscard]] std::strong_ordering compare_release_versions(std::string_view left,
                                                            std::string_view right);

// How the check reaches the service and what it compares with.
struct UpdateCheckClient {
  std::shared_ptr<const SkerrowTransport> transport; // not null
  std::string version;                               // the running release
  std::string trusted_certificates_file;             // empty: the system trust store
};

// The body of a 2xx answer to a GET of `url`, or none (with its line, see above).
// Blocking.
[[nodiscard]] std::optional<std::string> fetch_update_document(const UpdateCheckClient& client,
                                                               const std::string& url);

// The release the service announces when it is newer than `client.version`, else none.
// Blocking.
[[nodiscard]] std::optional<AvailableRelease> check_for_update(const UpdateCheckClient& client,
                                                               std::string_view endpoint);

struct UpdateCheckInputs {
  Database database;
  BlockingPool* pool = nullptr; // outlives the task
  UpdateCheckClient client;
  std::shared_ptr<AvailableUpdate> slot; // not null
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(30);
  std::chrono::steady_clock::duration period = std::chrono::hours(1);
};

// One check: the stored settings read again (no change when they cannot be read), then
// the slot emptied or filled as above.
[[nodiscard]] boost::asio::awaitable<void> check_for_update_once(UpdateCheckInputs inputs);

// The task: a check after the first delay, then one every period.
[[nodiscard]] boost::asio::awaitable<void> run_update_check(UpdateCheckInputs inputs,
                                                            WatchSubscription<bool> stop);

} // namespace kestrum
