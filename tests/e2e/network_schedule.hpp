#pragma once

// The seeded random schedule of the network convergence test: operations on
// accounts, channels, bans, points, transfer reports and logins, each through a path users
// and operators take, interleaved with partitions, for a network of `servers` servers
// joined by `links` links. The same seed, size and kinds give the same schedule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::e2e {

enum class OpKind {
  // accounts
  CreateAccountApi,      // POST /api/v1/admin/users/registered
  CreateAccountOperServ, // an Elite's "OperServ register <name> <password>"
  CreateAccountNickServ, // a guest's own "NickServ register <password>", typed twice
  ChangePassword,        // PUT /api/v1/admin/users/{id}/password
  ClearPassword,         // the same with "" ...
  ClaimPassword,         // ... and the next login naming the account sets it
  SetLevelApi,           // PUT /api/v1/admin/users/registered/{id}/level
  SetLevelInBand,        // an Elite's ">606 <name> <level>" in a channel
  MuzzleInBand,          // ">622 <name>" / ">623 <name>"
  ToggleMuzzleApi,       // the registered list's action toggleMuzzle
  ToggleCloakApi,        // the registered list's action toggleCloak
  DeleteAccount,         // DELETE /api/v1/admin/users/registered/{id}
  ImportAccounts,        // the earlier server's users file imported on the page (a restart)
  // channels
  RegisterChannel, // POST /api/v1/admin/channels/registered
  ChangeChannel,   // PUT of it: anonymous, moderated, topic
  JoinChannel,     // a guest joins (400)
  PartChannel,     // a guest parts (401)
  VoiceMember,     // an Elite voices a member (10211)
  OpMember,        // an Elite makes a member an operator (10204)
  KickMember,      // an Elite kicks a member (829)
  ChannelBan,      // an Elite bans a nick from a channel (422)
  // server bans
  BanName,    // POST /api/v1/admin/bans {"username"}
  BanAddress, // POST /api/v1/admin/bans {"ipAddress"}
  Unban,      // POST /api/v1/admin/bans/unban
  // counters
  AdjustPoints,   // POST /api/v1/admin/users/{id}/points/adjustments
  TransferReport, // a logged-in user's 218 (download) or 220 (upload)
  // logins
  Login,  // a registered user logs in (its session stays)
  Logout, // a session of it ends
  // partitions
  DisableLink,   // PUT /api/v1/admin/linked-servers, enabled false
  EnableLink,    // the same, enabled true, and the link up again
  DropFirstSync, // enabled, cut as its first sync runs, enabled again
  Pause,         // SIGSTOP
  Resume,        // SIGCONT
  Kill,          // SIGKILL
  Restart,       // started again after a kill
};

inline constexpr std::size_t kOpKinds = static_cast<std::size_t>(OpKind::Restart) + 1;

std::string_view op_kind_name(OpKind kind);
bool is_partition(OpKind kind);

struct Op {
  OpKind kind = OpKind::Login;
  std::size_t server = 0; // where it is done (the dialling side for a link's kinds)
  std::size_t link = 0;   // for the link kinds
  std::string name;       // the account, guest or ban target
  std::string channel;
  std::string text;       // a password, topic, reason, address
  int number = 0;         // a level, a points delta, 0 download / 1 upload, a flag set
};

// One line of the schedule, as a failing seed prints it.
std::string describe(const Op& op);

// A kind the short seed list of `make test` leaves out until the fault it meets is mended
// on main: `while_apart` leaves it out only while a partition is open (the same kind made
// while every server is linked still runs).
struct LeftOutKind {
  OpKind kind;
  bool while_apart;
  std::string_view waits_for; // the fault, as the audit saw it
};

// THE switch: what the short seed list leaves out while the faults it names are not
// mended on main. The long runs (`make convergence`) run every kind.
const std::vector<LeftOutKind>& kinds_left_out_of_short_list();

struct ScheduleShape {
  std::size_t servers = 3;
  std::vector<std::pair<std::size_t, std::size_t>> links; // (dialling, dialled)
  std::size_t operations = 30;                            // not counting partitions
  bool leave_out = false;                                 // apply kinds_left_out_of_short_list()
};

// The schedule of `seed`: `operations` operations and the partitions between them, every
// partition undone by the end (the heal comes after).
std::vector<Op> make_schedule(std::uint64_t seed, const ScheduleShape& shape);

} // namespace kestrum::e2e
