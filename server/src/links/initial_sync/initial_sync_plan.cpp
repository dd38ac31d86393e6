#include "links/initial_sync/initial_sync_plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "links/frames/link_channel_definition.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/initial_sync/initial_sync_user_states.hpp"
#include "links/sync/link_sync_filters.hpp"
#include "links/sync/link_sync_predicates.hpp"
#include "persistence/access/ban_masks.hpp"
#include "protocol/channels/channel_flags_line.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kPlanI32Max = std::numeric_limits<std::int32_t>::max();

using PlannedFrames = std::vector<SyncWireFrame>;

void plan_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED").field("error_id", error_id).emit();
}

// Why a sync cannot be sent, as the caller passes it on: the two counted ones are logged
// here; a frame that cannot be written refuses the sync without a line.
constexpr std::string_view kFrameOverflow = "initial-sync-frame-overflow";
constexpr std::string_view kFrameLimit = "initial-sync-frame-limit";
constexpr std::string_view kUnencodable = "initial-sync-unencodable";

std::unexpected<std::string_view> refused_plan(std::string_view error_id) {
  plan_degraded(error_id);
  return std::unexpected(error_id);
}

// Counts that must not wrap.
struct FrameCount {
  std::uint64_t value = 0;
  bool overflow = false;
  FrameCount& operator+=(std::uint64_t more) {
    overflow = overflow || __builtin_add_overflow(value, more, &value);
    return *this;
  }
};

struct PlannedMember {
  std::string nick;
  std::uint64_t level = 0;
};

struct PlannedChannel {
  const ChannelSyncEntry* entry = nullptr;
  std::vector<PlannedMember> members;
};

ChannelGrantsToTell member_grants(const PlannedChannel& channel, const PlannedMember& member) {
  return channel_grants_to_tell(channel.entry->operators, channel.entry->voices,
                                channel.entry->modes, member.nick, member.level);
}

// Appends the frame of a built payload; false when it cannot be framed.
bool push_payload(PlannedFrames& frames, std::uint16_t type, LinkPayloadWriter writer,
                  const SyncFrameForm& form) {
  if (!writer.ok()) {
    return false;
  }
  std::optional<SyncWireFrame> frame = sync_wire_frame(type, std::move(writer).take_payload(), form);
  if (!frame) {
    return false;
  }
  frames.push_back(std::move(*frame));
  return true;
}

bool push_link_frame(PlannedFrames& frames, const std::optional<LinkFrame>& frame, const SyncFrameForm& form) {
  if (!frame) {
    return false;
  }
  std::optional<SyncWireFrame> wire =
      sync_wire_frame(frame->message_type, std::string(frame->payload.view()), form);
  if (!wire) {
    return false;
  }
  frames.push_back(std::move(*wire));
  return true;
}

std::string mask_address(const std::optional<std::string>& address) {
  if (!address || *address == "*.*.*.*" || *address == "*.*.*" || *address == "*.*") {
    return "*";
  }
  return *address;
}

bool push_ban_rows(PlannedFrames& frames, std::span<const LinkBanRow> bans, const SyncFrameForm& form) {
  const bool full = form.dialect == LinkDialect::RozuzUdo24 || form.dialect == LinkDialect::Kestrum;
  for (const LinkBanRow& ban : bans) {
    if (form.dialect != LinkDialect::Kestrum && ban.address_mask &&
        ban_mask_has_address(*ban.address_mask)) {
      continue;
    }
    LinkPayloadWriter writer(form.utf8);
    writer.push_text(ban.user_mask.value_or("*") + "!" + mask_address(ban.address_mask));
    writer.push_text(ban.admin);
    writer.push_i64(ban.banned_at);
    writer.push_i64(ban.expires_at);
    if (full) {
      writer.push_i64(ban.last_attempt);
      writer.push_text(ban.using_value);
      writer.push_i64(ban.tries);
      writer.push_text(ban.reason);
    } else if (!ban.reason.empty()) {
      writer.push_text_raw(ban.reason);
    }
    if (!push_payload(frames, wire(MessageType::LinkBanRow), std::move(writer), form)) {
      return false;
    }
  }
  return true;
}

bool push_channel(PlannedFrames& frames, const PlannedChannel& channel, bool inbound,
                  const SyncFrameForm& form) {
  const ChannelSyncEntry& entry = *channel.entry;
  LinkPayloadWriter definition(form.utf8);
  write_link_channel_definition(definition, entry, inbound, form.dialect == LinkDialect::Kestrum);
  if (!push_payload(frames, wire(MessageType::LinkChannelDefinition), std::move(definition),
                    form)) {
    return false;
  }
  for (const PlannedMember& member : channel.members) {
    LinkPayloadWriter join(form.utf8);
    join.push_text(member.nick);
    join.push_text(entry.name);
    if (!push_payload(frames, wire(MessageType::ChannelJoin), std::move(join), form)) {
      return false;
    }
    // One pair per member: an operator's voice goes without saying.
    const ChannelGrantsToTell grants = member_grants(channel, member);
    if (!grants.any()) {
      continue;
    }
    const bool op = grants.operator_rights;
    const LinkFrame grant = protocol::build_channel_flags_line(
        op ? protocol::MessageType::ChannelPublicLine : protocol::MessageType::ChannelVoiceLine,
        entry.name, member.nick, form.own_server_id, true, 1);
    if (!push_link_frame(frames, transcode_frame_for_link(grant, form.utf8), form)) {
      return false;
    }
  }
  return true;
}

bool push_stats(PlannedFrames& frames, const InitialSyncSnapshot& snapshot, const SyncFrameForm& form) {
  LinkPayloadWriter writer(form.utf8);
  writer.push_i64(static_cast<std::int64_t>(std::min(snapshot.online_users, kPlanI32Max)));
  writer.push_i64(static_cast<std::int64_t>(std::min<std::uint64_t>(
      snapshot.shares.files, std::numeric_limits<std::int64_t>::max())));
  writer.push_i64(static_cast<std::int64_t>(std::min<std::uint64_t>(
      snapshot.shares.bytes, std::numeric_limits<std::int64_t>::max())));
  writer.push_i64(std::min<std::int64_t>(snapshot.session_capacity, kPlanI32Max));
  return push_payload(frames, wire(MessageType::ServerStats), std::move(writer), form);
}

// Keeps at most `room` rows, the rows of accounts online here first (in order within
// each class); the others are dropped (and wiped). Answers the accounts dropped.
std::vector<AccountId> trim_batch(RegisteredBatch& batch, std::uint64_t room,
                                  const std::set<AccountId>& online_accounts) {
  std::uint64_t online_in_batch = 0;
  for (const RegisteredBatchRow& row : batch.rows) {
    online_in_batch += online_accounts.contains(row.account) ? 1 : 0;
  }
  std::uint64_t online_places = std::min(room, online_in_batch);
  std::uint64_t other_places = room - online_places;
  std::vector<RegisteredBatchRow> kept;
  std::vector<AccountId> dropped;
  for (RegisteredBatchRow& row : batch.rows) {
    std::uint64_t& places = online_accounts.contains(row.account) ? online_places : other_places;
    if (places == 0) {
      dropped.push_back(row.account);
      continue;
    }
    --places;
    kept.push_back(std::move(row));
  }
  batch.rows = std::move(kept);
  return dropped;
}

// What the batch leaves of the snapshot's accounts: every account the snapshot's row
// bound left out, and those of its rows the budget dropped; or, without a batch, all.
InitialSyncAccounts carried_accounts(const SnapshotSection<LinkSyncAccount>& accounts,
                                     bool batch_sent, std::vector<AccountId> trimmed) {
  InitialSyncAccounts carried;
  carried.left_out = accounts.left_out + (batch_sent ? trimmed.size() : accounts.rows.size());
  if (!batch_sent) {
    return carried;
  }
  std::ranges::sort(trimmed);
  for (const LinkSyncAccount& account : accounts.rows) {
    if (!std::ranges::binary_search(trimmed, account.id)) {
      carried.handled.push_back(account.id);
    }
  }
  std::ranges::sort(carried.handled);
  return carried;
}

} // namespace

std::expected<InitialSyncPlan, std::string_view>
plan_initial_sync(const InitialSyncData& data, std::span<const ServerPublication> publications,
                  const InitialSyncPlanInputs& inputs) {
  const InitialSyncSnapshot& snapshot = data.snapshot;
  const SyncFrameForm& form = inputs.form;
  const bool kestrum = form.dialect == LinkDialect::Kestrum;
  const bool send_bans = inputs.inbound && inputs.budget.sync_bans;
  const bool send_blocks = inputs.inbound && inputs.budget.sync_blocks &&
                           (form.dialect == LinkDialect::RozuzUdo24 || kestrum);

  // Users: local ones, then those behind other links whose server is published here.
  SyncUserStateInputs users{form, &data, {}, {}};
  for (const LinkSyncAccount& account : snapshot.accounts.rows) {
    users.accounts.emplace(account.id, &account);
  }
  std::map<std::string, std::uint64_t, std::less<>> member_levels; // lower-cased nick
  const std::set<AccountId> online_accounts = registered_online_ids(snapshot.online);
  const std::set<std::string> local_nicks = lowered_online_names(snapshot.online);
  for (const LifecycleSnapshot& user : snapshot.online) {
    member_levels.emplace(encoding::unicode_lowercase(user.name), user.level);
  }
  std::set<std::int32_t> published;
  for (const ServerPublication& publication : publications) {
    published.insert(publication.server_id);
  }
  std::vector<const NetworkUserView*> selected;
  for (const NetworkUserView& user : snapshot.remote) {
    add_remote_totals(users.remote_totals, user);
    if (static_cast<std::uint64_t>(user.link_id) == inputs.peer_generation ||
        !published.contains(user.link_slot)) {
      continue;
    }
    std::string lowered = encoding::unicode_lowercase(user.name);
    if (!kestrum && local_nicks.contains(lowered)) {
      continue;
    }
    member_levels.emplace(std::move(lowered), static_cast<std::uint64_t>(user.level));
    selected.push_back(&user);
  }

  // Guild users, under their qualified names, to the links that take a record of a user
  // this server speaks for; none that the peer already learns of under that name.
  std::vector<const PresentedGuildUser*> guild_users;
  std::map<std::string, std::vector<std::string>, std::less<>> guild_members; // by channel
  if (form.dialect == LinkDialect::RozuzUdo24 || kestrum) {
    std::set<std::string, std::less<>> presented;
    for (const PresentedGuildUser& user : snapshot.guild.users) {
      std::string lowered = encoding::unicode_lowercase(user.name);
      if (member_levels.emplace(lowered, 1).second) {
        presented.insert(std::move(lowered));
        guild_users.push_back(&user);
      }
    }
    for (const auto& [name, channel] : snapshot.guild.channels) {
      if (presented.contains(encoding::unicode_lowercase(name))) {
        guild_members[encoding::unicode_lowercase(channel)].push_back(name);
      }
    }
  }

  // Channels: each member once, and only a user the peer learns of in this sync.
  if (!channel_snapshot_fits(snapshot.channels, member_levels)) {
    return std::unexpected(kUnencodable);
  }
  FrameCount frames_needed;
  std::vector<PlannedChannel> channels;
  channels.reserve(snapshot.channels.size());
  for (const ChannelSyncEntry& entry : snapshot.channels) {
    PlannedChannel& channel = channels.emplace_back(PlannedChannel{&entry, {}});
    std::set<std::string, std::less<>> seen;
    const auto add_member = [&](const std::string& nick) {
      std::string lowered = encoding::unicode_lowercase(nick);
      const auto level = member_levels.find(lowered);
      if (level != member_levels.end() && seen.insert(std::move(lowered)).second) {
        channel.members.push_back(PlannedMember{nick, level->second});
      }
    };
    std::ranges::for_each(entry.members, add_member);
    if (const auto guild = guild_members.find(encoding::unicode_lowercase(entry.name));
        guild != guild_members.end()) {
      std::ranges::for_each(guild->second, add_member);
    }
    frames_needed += 1 + channel.members.size();
    for (const PlannedMember& member : channel.members) {
      frames_needed += member_grants(channel, member).any() ? 1 : 0;
    }
  }
  frames_needed += 2 * std::uint64_t{publications.size()};
  frames_needed += send_bans ? snapshot.bans.rows.size() + 1 : 0;
  frames_needed += send_blocks ? snapshot.filename_blocks.size() + 1 : 0;
  frames_needed += 2; // the own alias and the 214

  // The registered-account batch, fitted into what the rest leaves.
  const bool registered_on = inputs.budget.sync_registered && (inputs.inbound || kestrum);
  const bool tolerant = kestrum;
  const std::uint64_t max_frames = inputs.budget.unit;
  std::optional<RegisteredBatch> batch;
  std::vector<AccountId> trimmed; // the rows the frame budget dropped
  if (registered_on) {
    const ApplicationCipher* cipher = snapshot.cipher ? &*snapshot.cipher : nullptr;
    batch = build_registered_batch(snapshot.accounts.rows, cipher, form, data.point_balances,
                                   data.activity, tolerant);
    if (!batch) {
      plan_degraded("registered-preflight-failed");
    }
  }
  if (batch) {
    FrameCount pre = frames_needed;
    pre += snapshot.online.size();
    pre += selected.size();
    pre += guild_users.size();
    if (pre.overflow) {
      return refused_plan(kFrameOverflow);
    }
    if (pre.value >= max_frames) {
      plan_degraded("registered-preflight-failed");
      batch.reset();
    } else if (const std::uint64_t room = max_frames - pre.value - 1; batch->rows.size() > room) {
      if (!tolerant) {
        plan_degraded("registered-preflight-failed");
        batch.reset();
      } else {
        trimmed = trim_batch(*batch, room, online_accounts);
      }
    }
  }
  InitialSyncPlan plan;
  if (registered_on) {
    plan.accounts = carried_accounts(snapshot.accounts, batch.has_value(), std::move(trimmed));
  }
  if (batch && plan.accounts->left_out != 0) {
    // Every account the peer does not learn of here: those the row bound of the
    // snapshot left out and those the frame budget dropped.
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
        .field("error_id", "registered-account-skipped")
        .field("reason", "frame-budget")
        .field("count", std::to_string(plan.accounts->left_out))
        .emit();
  }
  std::set<AccountId> batch_accounts;
  if (batch) {
    for (const RegisteredBatchRow& row : batch->rows) {
      batch_accounts.insert(row.account);
    }
    frames_needed += batch->rows.size() + 1;
  }
  const auto sends_online = [&](const LifecycleSnapshot& user) {
    return !registered_on || !user.account || batch_accounts.contains(*user.account);
  };
  frames_needed += static_cast<std::uint64_t>(std::ranges::count_if(snapshot.online, sends_online));
  frames_needed += selected.size();
  frames_needed += guild_users.size();
  if (frames_needed.overflow) {
    return refused_plan(kFrameOverflow);
  }
  if (frames_needed.value > max_frames) {
    return refused_plan(kFrameLimit);
  }

  // The frames, in sending order.
  PlannedFrames& frames = plan.frames;
  frames.reserve(frames_needed.value);
  for (const ServerPublication& publication : publications) {
    if (!push_link_frame(frames, encode_server_publication(publication, form.utf8, kestrum), form) ||
        !push_link_frame(frames,
                         build_link_message_8029(publication.host, publication.alias,
                                                 publication.alias_flag ? 1 : 0, form.utf8),
                         form)) {
      return std::unexpected(kUnencodable);
    }
  }
  if (!push_link_frame(frames,
                       build_link_message_8029(inputs.own_name, inputs.own_alias,
                                               inputs.own_alias_flag ? 1 : 0, form.utf8),
                       form)) {
    return std::unexpected(kUnencodable);
  }
  if (send_bans) {
    if (!push_payload(frames, wire(MessageType::LinkBanMarker), LinkPayloadWriter(form.utf8),
                      form) ||
        !push_ban_rows(frames, snapshot.bans.rows, form)) {
      return std::unexpected(kUnencodable);
    }
  }
  if (send_blocks) {
    if (!push_payload(frames, wire(MessageType::LinkBlockMarker), LinkPayloadWriter(form.utf8),
                      form)) {
      return std::unexpected(kUnencodable);
    }
    for (const std::string& rule : snapshot.filename_blocks) {
      // The rule is the whole payload, unquoted: the receiver reads it so (a rule with a
      // space would otherwise arrive in quotes).
      LinkPayloadWriter writer(form.utf8);
      writer.push_text_raw(rule);
      if (!push_payload(frames, wire(MessageType::LinkBlockRule), std::move(writer), form)) {
        return std::unexpected(kUnencodable);
      }
    }
  }
  if (batch) {
    frames.push_back(std::move(batch->marker));
    for (RegisteredBatchRow& row : batch->rows) {
      frames.push_back(std::move(row.frame));
    }
  }
  for (const LifecycleSnapshot& user : snapshot.online) {
    if (!sends_online(user)) {
      continue;
    }
    ComposedUserState state = compose_online_user_state(user, users);
    if (state.outcome == ComposedUserState::Outcome::Failed) {
      return std::unexpected(kUnencodable);
    }
    if (state.outcome == ComposedUserState::Outcome::Frame) {
      frames.push_back(std::move(state.frame));
    }
  }
  for (const NetworkUserView* user : selected) {
    ComposedUserState state = compose_remote_user_state(*user, users);
    if (state.outcome != ComposedUserState::Outcome::Frame) {
      return std::unexpected(kUnencodable);
    }
    frames.push_back(std::move(state.frame));
  }
  for (const PresentedGuildUser* user : guild_users) {
    ComposedUserState state = compose_guild_user_state(*user, users);
    if (state.outcome != ComposedUserState::Outcome::Frame) {
      return std::unexpected(kUnencodable);
    }
    frames.push_back(std::move(state.frame));
  }
  for (const PlannedChannel& channel : channels) {
    if (!push_channel(frames, channel, inputs.inbound, form)) {
      return std::unexpected(kUnencodable);
    }
  }
  if (!push_stats(frames, snapshot, form)) {
    return std::unexpected(kUnencodable);
  }
  return plan;
}

} // namespace kestrum
