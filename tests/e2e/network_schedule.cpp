/*
 * Turns a seed into a repeatable list of operations and network partitions, and prints each one as
 * a line of text. The generator only plans: it talks to no server, and instead keeps its own model
 * of which links are down and which servers are paused or killed, so that each operation goes to a
 * server that serves at that point. Weighted tables and small pools of names feed the draws. Each
 * planning step updates the model together with the schedule, so the operations have to be carried
 * out in list order for the model to hold.
 */
#include "e2e/network_schedule.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <ranges>
#include <utility>

namespace kestrum::e2e {
namespace network_schedule_detail {
namespace {

// Indexed by the numeric value of OpKind, so the order here must follow the enumerators exactly. A
// name out of place mislabels operations in the printed schedule without any compile error.
constexpr std::array<std::string_view, kOpKinds> kNames = {
    "create-account-api", "create-account-operserv", "create-account-nickserv", "change-password",
    "clear-password",     "claim-password",          "set-level-api",           "set-level-in-band",
    "muzzle-in-band",     "toggle-muzzle-api",       "toggle-cloak-api",        "delete-account",
    "import-accounts",
    "register-channel",   "change-channel",          "join-channel",            "part-channel",
    "voice-member",       "op-member",               "kick-member",             "channel-ban",
    "ban-name",           "ban-address",             "unban",                   "adjust-points",
    "transfer-report",    "login",                   "logout",                  "disable-link",
    "enable-link",        "drop-first-sync",         "pause",                   "resume",
    "kill",               "restart",
};

// The operations and how often each is drawn.
struct Weighted {
  // A share of the sum of all weights, not a percentage. The weights below add up to 75, so a
  // weight of 6 is drawn 6 times in 75.
  OpKind kind;
  int weight;
};
// Partition kinds are absent on purpose: they depend on the state of the links and servers, and
// come from begin_partition and end_partition instead. The order of rows decides which draw gives
// which kind, so reordering them changes what every seed produces.
constexpr std::array<Weighted, 28> kOperations = {{
    {OpKind::ImportAccounts, 1},
    {OpKind::CreateAccountApi, 6},  {OpKind::CreateAccountOperServ, 3}, {OpKind::CreateAccountNickServ, 2},
    {OpKind::ChangePassword, 4},    {OpKind::ClearPassword, 2},         {OpKind::ClaimPassword, 2},
    {OpKind::SetLevelApi, 4},       {OpKind::SetLevelInBand, 3},        {OpKind::MuzzleInBand, 3},
    {OpKind::ToggleMuzzleApi, 2},   {OpKind::ToggleCloakApi, 2},        {OpKind::DeleteAccount, 2},
    {OpKind::RegisterChannel, 3},   {OpKind::ChangeChannel, 3},         {OpKind::JoinChannel, 5},
    {OpKind::PartChannel, 2},       {OpKind::VoiceMember, 2},           {OpKind::OpMember, 1},
    {OpKind::KickMember, 1},        {OpKind::ChannelBan, 1},            {OpKind::BanName, 2},
    {OpKind::BanAddress, 2},        {OpKind::Unban, 2},                 {OpKind::AdjustPoints, 3},
    {OpKind::TransferReport, 4},    {OpKind::Login, 5},                 {OpKind::Logout, 3},
}};

// The pool is small, so operations from different servers often meet on the same account. The ban
// names further down are not in it, so a BanName does not hit an account that other operations
// use.
constexpr std::array<std::string_view, 5> kAccounts = {"ann", "bea", "cid", "dot", "eve"};
constexpr std::array<std::string_view, 3> kChannels = {"#room", "#hall", "#den"};
constexpr std::array<std::string_view, 2> kBanNames = {"tr0ll", "spammer"};
constexpr std::array<std::string_view, 2> kBanAddresses = {"10.3.0.1", "2001:db8::/48"};

// For a link operation `server` is the link's dialling side and `link` its index in the shape; for
// other kinds `link` stays 0 and means nothing.
Op op_of(OpKind kind, std::size_t server, std::size_t link = 0) {
  Op op;
  op.kind = kind;
  op.server = server;
  op.link = link;
  return op;
}

// Takes one draw from the generator and returns a copy. The list must not be empty, as size() - 1
// would wrap around.
template <class List>
std::string pick(std::mt19937_64& random, const List& list) {
  return std::string(list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)]);
}

} // namespace
} // namespace network_schedule_detail

namespace ns = network_schedule_detail;

// Uses at(), so a kind beyond the table throws instead of reading past its end.
std::string_view op_kind_name(OpKind kind) { return ns::kNames.at(static_cast<std::size_t>(kind)); }

// Holds only while DisableLink is the first partition kind in the enumeration and nothing but
// partition kinds follow it. A new ordinary operation has to go before it.
bool is_partition(OpKind kind) { return kind >= OpKind::DisableLink; }

// Consulted by make_schedule only when the shape asks for it with `leave_out`. An entry with
// `true` is dropped only while at least one partition is open, and the text gives the reason. The
// list is built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<LeftOutKind>& kinds_left_out_of_short_list() {
  // `false`: left out altogether, also while linked, where a partition that comes a
  // moment later meets the fault as well (a change on its way when a server is killed).
  static const std::vector<LeftOutKind> kinds = {
      // Accounts: made, changed, cleared, claimed and deleted, apart too; muzzles apart
      // wait for points.
      {OpKind::MuzzleInBand, true, "a line seed with muzzles set while apart ends with one account's points apart"},
      {OpKind::ToggleMuzzleApi, true, "a line seed with muzzles set while apart ends with one account's points apart"},
      // Channels.
      {OpKind::RegisterChannel, false, "after a heal a link's dialling side takes its peer's later logins and points only 30 to 140 s on (the channels agree)"},
      {OpKind::ChangeChannel, false, "after a heal a link's dialling side takes its peer's later logins and points only 30 to 140 s on (the channels agree)"},
      // Users online and counters.
      {OpKind::TransferReport, false, "a transfer a guest reports, his name registered on another server meanwhile, is counted on some servers and not on others"},
      {OpKind::AdjustPoints, false, "a balance given to a name registered while its user is online as a guest is lost on every server; one changed as the user's session on the next server ends misses the server behind it"},
  };
  return kinds;
}

// Empty texts and a zero number are not printed, so a missing number means 0. A guest's join on
// the second server reads "join-channel on b name=gb1 channel=#room", and a link operation shows
// only its link's index.
std::string describe(const Op& op) {
  std::string line(op_kind_name(op.kind));
  if (op.kind == OpKind::DisableLink || op.kind == OpKind::EnableLink || op.kind == OpKind::DropFirstSync) {
    return line + " link " + std::to_string(op.link);
  }
  line += " on " + std::string(1, static_cast<char>('a' + op.server));
  if (!op.name.empty()) {
    line += " name=" + op.name;
  }
  if (!op.channel.empty()) {
    line += " channel=" + op.channel;
  }
  if (!op.text.empty()) {
    line += " text=" + op.text;
  }
  if (op.number != 0) {
    line += " number=" + std::to_string(op.number);
  }
  return line;
}

// The same seed and shape give the same schedule with the same standard library; the distributions
// may differ between library implementations. Every draw advances the one generator, so adding,
// removing or reordering a draw changes everything after it. `shape.operations` counts ordinary
// operations only: partition steps come on top, and the schedule can end with partitions still
// open.
std::vector<Op> make_schedule(std::uint64_t seed, const ScheduleShape& shape) {
  std::mt19937_64 random(seed);
  const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<bool> link_down(shape.links.size(), false);
  std::vector<bool> paused(shape.servers, false);
  std::vector<bool> killed(shape.servers, false);
  // Equals the number of true flags in the three vectors above; each begin or end changes one flag
  // and this count together.
  std::size_t open_partitions = 0;
  int passwords = 0;
  bool imported = false;
  std::vector<Op> schedule;

  const auto serving = [&](std::size_t server) { return !paused[server] && !killed[server]; };
  // Looks at the partitions open at the moment of the call. In the main loop that is after the
  // round's partition step, so a muzzle drawn in the round that opens a partition is already
  // dropped.
  const auto left_out = [&](OpKind kind) {
    if (!shape.leave_out) {
      return false;
    }
    return std::ranges::any_of(kinds_left_out_of_short_list(), [&](const LeftOutKind& each) {
      return each.kind == kind && (!each.while_apart || open_partitions > 0);
    });
  };
  const auto end_partition = [&]() {
    std::vector<Op> candidates;
    // A link's entry is switched on its dialling side's page, so both of its servers serve.
    const auto ends_serve = [&](std::size_t i) { return serving(shape.links[i].first) && serving(shape.links[i].second); };
    for (std::size_t i = 0; i < shape.links.size(); ++i) {
      if (link_down[i] && ends_serve(i)) {
        // The 0.4 draw is taken for each link that could come back, also when another candidate is
        // chosen afterwards. DropFirstSync ends the partition too, since it leaves the link
        // enabled.
        candidates.push_back(
            ns::op_of(chance(0.4) ? OpKind::DropFirstSync : OpKind::EnableLink, shape.links[i].first, i));
      }
    }
    for (std::size_t i = 0; i < shape.servers; ++i) {
      if (paused[i]) {
        candidates.push_back(ns::op_of(OpKind::Resume, i));
      }
      if (killed[i]) {
        candidates.push_back(ns::op_of(OpKind::Restart, i));
      }
    }
    std::erase_if(candidates, [&](const Op& op) { return left_out(op.kind); });
    if (candidates.empty()) {
      return false;
    }
    const Op op = candidates[below(candidates.size())];
    if (op.kind == OpKind::Resume) {
      paused[op.server] = false;
    } else if (op.kind == OpKind::Restart) {
      killed[op.server] = false;
    } else {
      link_down[op.link] = false;
    }
    --open_partitions;
    schedule.push_back(op);
    return true;
  };
  const auto begin_partition = [&]() {
    std::vector<Op> candidates;
    const std::size_t serving_count =
        static_cast<std::size_t>(std::ranges::count_if(std::views::iota(std::size_t{0}, shape.servers), serving));
    for (std::size_t i = 0; i < shape.links.size(); ++i) {
      if (!link_down[i] && serving(shape.links[i].first) && serving(shape.links[i].second)) {
        candidates.push_back(ns::op_of(OpKind::DisableLink, shape.links[i].first, i));
      }
    }
    // With more than two servers serving, stopping one leaves at least two. A line of three can
    // therefore have one server stopped at a time, a star of four two. Each server adds two
    // candidates and each link one, so an untouched line offers 8, of which 2 disable a link.
    for (std::size_t i = 0; i < shape.servers && serving_count > 2; ++i) {
      if (serving(i)) {
        candidates.push_back(ns::op_of(OpKind::Pause, i));
        candidates.push_back(ns::op_of(OpKind::Kill, i));
      }
    }
    std::erase_if(candidates, [&](const Op& op) { return left_out(op.kind); });
    if (candidates.empty()) {
      return;
    }
    const Op op = candidates[below(candidates.size())];
    if (op.kind == OpKind::Pause) {
      paused[op.server] = true;
    } else if (op.kind == OpKind::Kill) {
      killed[op.server] = true;
    } else {
      link_down[op.link] = true;
    }
    ++open_partitions;
    schedule.push_back(op);
  };

  int total_weight = 0;
  for (const ns::Weighted& each : ns::kOperations) {
    total_weight += each.weight;
  }
  std::size_t made = 0;
  while (made < shape.operations) {
    // A partition begins or ends between operations now and then; a pause is short.
    const bool paused_now = std::ranges::any_of(paused, [](bool p) { return p; });
    // An open partition ends with a chance of 0.18 a round, or about 0.59 (0.18 + 0.82 * 0.5)
    // while some server is paused. The one ended is drawn from all that can end, so it need not be
    // the pause. At most two are open at once.
    if (open_partitions > 0 && (chance(0.18) || (paused_now && chance(0.5)))) {
      (void)end_partition();
    } else if (open_partitions < 2 && chance(0.12)) {
      begin_partition();
    }
    // Walks the table, taking off each weight until the draw falls inside one. A draw of 8 passes
    // ImportAccounts (8 - 1 = 7) and CreateAccountApi (7 - 6 = 1), and lands in
    // CreateAccountOperServ, as 1 < 3.
    int draw = std::uniform_int_distribution<int>(0, total_weight - 1)(random);
    OpKind kind = ns::kOperations.front().kind;
    for (const ns::Weighted& each : ns::kOperations) {
      if (draw < each.weight) {
        kind = each.kind;
        break;
      }
      draw -= each.weight;
    }
    // The first operations make accounts, so that the rest find some to change.
    if (made < std::min<std::size_t>(4, shape.operations / 3)) {
      kind = chance(0.7) ? OpKind::CreateAccountApi : OpKind::CreateAccountOperServ;
    }
    // One import a seed: the earlier server's file is the same each time.
    if (kind == OpKind::ImportAccounts && std::exchange(imported, true)) {
      continue;
    }
    if (left_out(kind)) {
      continue;
    }
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < shape.servers; ++i) {
      if (serving(i)) {
        where.push_back(i);
      }
    }
    // `where` is never empty for a network of two or more servers, because begin_partition keeps
    // two of them serving.
    Op op = ns::op_of(kind, where[below(where.size())]);
    switch (kind) {
    case OpKind::CreateAccountApi:
    case OpKind::CreateAccountOperServ:
    case OpKind::CreateAccountNickServ:
    case OpKind::ChangePassword:
    case OpKind::ClaimPassword:
    case OpKind::ImportAccounts:
      op.name = ns::pick(random, ns::kAccounts);
      // The counter runs through the whole schedule, so no password comes twice, even for one
      // account: "annpw1", then perhaps "beapw2" and "annpw3".
      op.text = op.name + "pw" + std::to_string(++passwords);
      op.number = static_cast<int>(1 + below(3));
      break;
    case OpKind::SetLevelApi:
    case OpKind::SetLevelInBand:
      op.name = ns::pick(random, ns::kAccounts);
      op.number = static_cast<int>(below(4));
      break;
    case OpKind::MuzzleInBand:
      op.name = ns::pick(random, ns::kAccounts);
      op.number = chance(0.6) ? 1 : 0;
      break;
    case OpKind::ClearPassword:
    case OpKind::ToggleMuzzleApi:
    case OpKind::ToggleCloakApi:
    case OpKind::DeleteAccount:
    case OpKind::Login:
    case OpKind::Logout:
      op.name = ns::pick(random, ns::kAccounts);
      break;
    case OpKind::AdjustPoints:
      op.name = ns::pick(random, ns::kAccounts);
      op.number = static_cast<int>(1 + below(9));
      break;
    case OpKind::TransferReport:
      op.name = ns::pick(random, ns::kAccounts);
      op.number = static_cast<int>(below(2));
      break;
    case OpKind::RegisterChannel:
    case OpKind::ChangeChannel:
      op.channel = ns::pick(random, ns::kChannels);
      op.number = static_cast<int>(below(4)); // bit 0 anonymous, bit 1 moderated
      op.text = "topic" + std::to_string(below(100));
      break;
    case OpKind::JoinChannel:
    case OpKind::PartChannel:
    case OpKind::VoiceMember:
    case OpKind::OpMember:
    case OpKind::KickMember:
    case OpKind::ChannelBan:
      op.channel = ns::pick(random, ns::kChannels);
      // A guest of this server ("g", its letter, a digit) or a registered user.
      op.name = chance(0.7) ? "g" + std::string(1, static_cast<char>('a' + op.server)) + std::to_string(below(2))
                            : ns::pick(random, ns::kAccounts);
      break;
    case OpKind::BanName:
      op.name = ns::pick(random, ns::kBanNames);
      break;
    case OpKind::BanAddress:
      op.text = ns::pick(random, ns::kBanAddresses);
      break;
    case OpKind::Unban:
      // Exactly one of name and text is filled, which tells a name's ban from an address's.
      // Whether that ban was set earlier is not tracked here.
      if (chance(0.5)) {
        op.name = ns::pick(random, ns::kBanNames);
      } else {
        op.text = ns::pick(random, ns::kBanAddresses);
      }
      break;
    default:
      break;
    }
    schedule.push_back(op);
    ++made;
  }
  return schedule;
}

} // namespace kestrum::e2e
