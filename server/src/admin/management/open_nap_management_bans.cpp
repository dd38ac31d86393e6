#include "admin/management/open_nap_management_backend.hpp"

#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "operator_commands/ban_commands.hpp"
#include "persistence/access/ban_store.hpp"
#include "protocol/frames/message_type.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kShortestBan = 60;
constexpr std::uint64_t kLongestBan = 2147483647;

// The mask's stored ban: found, none, or a failed lookup.
enum class BanLookup : std::uint8_t { Found, Missing, Failed };

BanLookup look_up_ban(const Database& database, const std::string& mask) {
  const auto found = find_ban(database, mask);
  if (!found) {
    return BanLookup::Failed;
  }
  return *found ? BanLookup::Found : BanLookup::Missing;
}

} // namespace

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::add_ban(std::string mask, std::optional<std::uint64_t> duration_secs,
                                  std::string reason) {
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime) {
    co_return ManagementOutcome::Unavailable;
  }
  std::uint64_t duration = 0;
  if (duration_secs) {
    duration = *duration_secs;
  } else {
    auto read_default = [runtime] { return default_ban_timeout_seconds(*runtime); };
    duration = co_await pool_.run(std::move(read_default));
  }
  // A stored default may be out of the range the request's own duration was held to.
  if (duration != 0 && (duration < kShortestBan || duration > kLongestBan)) {
    co_return ManagementOutcome::Rejected;
  }
  std::string text = mask + " " + std::to_string(duration);
  if (!reason.empty()) {
    text += " " + reason;
  }
  BanCommand command{runtime->console_username.read(), std::move(text),
                     static_cast<std::int64_t>(duration),
                     protocol::wire(protocol::MessageType::TimedBanAdd), true};
  const CommandResult result =
      co_await execute_ban_command_with_status(*runtime, std::move(command));
  if (result.status == CommandStatus::Done) {
    co_return ManagementOutcome::Done;
  }
  auto lookup = [database = service_.database(), mask] { return look_up_ban(database, mask); };
  if (co_await pool_.run(std::move(lookup)) == BanLookup::Found) {
    co_return ManagementOutcome::Conflict;
  }
  DiagnosticLine("KESTRUM_ADMIN_BAN_DEGRADED dispatch").emit();
  co_return ManagementOutcome::Unavailable;
}

boost::asio::awaitable<ManagementOutcome> OpenNapManagementBackend::remove_ban(std::string mask,
                                                                               std::string reason) {
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime) {
    co_return ManagementOutcome::Unavailable;
  }
  auto lookup = [database = service_.database(), mask] { return look_up_ban(database, mask); };
  const BanLookup found = co_await pool_.run(std::move(lookup));
  if (found == BanLookup::Failed) {
    DiagnosticLine("KESTRUM_ADMIN_UNBAN_DEGRADED lookup").emit();
    co_return ManagementOutcome::Unavailable;
  }
  if (found == BanLookup::Missing) {
    co_return ManagementOutcome::NotFound;
  }
  std::string text = mask;
  if (!reason.empty()) {
    text += " " + reason;
  }
  BanCommand command{runtime->console_username.read(), std::move(text), 0,
                     protocol::wire(protocol::MessageType::BanRemove), true};
  const CommandResult result =
      co_await execute_ban_command_with_status(*runtime, std::move(command));
  if (result.status != CommandStatus::Done) {
    DiagnosticLine("KESTRUM_ADMIN_UNBAN_DEGRADED dispatch").emit();
    co_return ManagementOutcome::Unavailable;
  }
  co_return ManagementOutcome::Done;
}

} // namespace kestrum
