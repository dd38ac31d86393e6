#include "channels/auto_join_channel.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "channels/channel_list.hpp"
#include "channels/channel_membership_events.hpp"
#include "channels/member_share_count_read.hpp"
#include "channels/records/channel.hpp"
#include "channels/registry/channel_membership_view.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {
namespace {

// The refusal codes the user is told about: invalid name, creation denied, too many
// channels, channel full, permission denied.
constexpr std::uint8_t kToldRefusals = 5;

void log_refused_join(const SessionRuntime& runtime, const SessionHandle& session,
                      JoinOrigin origin, ChannelError reason) {
  const SessionLogContext context = log_context(*runtime.registry, session);
  DiagnosticLine("KESTRUM_FORCE_ENTER_SKIPPED user=" + context.user + " ip=" + context.ip +
                 " join-refused")
      .field("origin", join_origin_name(origin))
      .field("reason", error_debug(reason))
      .emit();
}

// Queues `frames` to the terminal as one item.
void queue_to_terminal(const ChannelMembershipView& channels, const SessionSnapshot& terminal,
                       std::vector<protocol::SharedBytes> frames) {
  ChannelNotificationBatch batch;
  batch.notifications.push_back(
      ChannelNotification{std::move(frames), terminal.outbox, terminal.control, terminal.handle});
  channels.deliver_notices(std::move(batch));
}

bool level_listed(const ForceEnterRule& rule, UserLevel level) {
  return std::ranges::any_of(rule.levels, [&](ForceEnterLevel listed) {
    return is_level_number(static_cast<std::uint64_t>(listed), level);
  });
}

} // namespace

boost::asio::awaitable<AutoJoinOutcome> auto_join_channel(const SessionRuntime& runtime,
                                                          AutoJoinRequest request) {
  if (!runtime.registry || !runtime.channel_registry || !runtime.channel_list) {
    co_return AutoJoinOutcome::Failed;
  }
  const std::optional<SessionSnapshot> snapshot =
      runtime.registry->snapshot_by_session(request.session);
  if (!snapshot) {
    co_return AutoJoinOutcome::Failed;
  }
  const ChannelMembershipView channels(*runtime.channel_registry);
  const std::optional<std::uint64_t> shares =
      co_await read_member_share_count(runtime, request.session);
  ChannelMember member =
      channel_member_of(*snapshot, shares.value_or(snapshot->identity.shared_files));
  std::expected<ChannelJobData, ChannelError> job =
      co_await runtime.channel_list->await_join_job(request.channel);
  std::expected<ChannelMembershipChange, ChannelError> joined = std::unexpected(ChannelError::Storage);
  if (job) {
    joined = channels.join(ChannelJoinRequest{
        .session = request.session,
        .member = member,
        .channel = request.channel,
        .job = std::move(*job),
        .policy_checks = true,
        // A keyword names its channel as a user would type it: a new channel's name is
        // completed with "#" while the setting asks for it. Force-enter and confinement
        // rules name their channels exactly.
        .hash_prefix = request.origin == JoinOrigin::Client &&
                       runtime.prepend_channel_hash->load(std::memory_order_relaxed),
        .announce_operator = runtime.show_operators->load(std::memory_order_relaxed),
        .server_alias = announced_server_name(runtime),
    });
  } else {
    joined = std::unexpected(job.error());
  }

  if (!joined) {
    if (request.origin != JoinOrigin::Client) {
      log_refused_join(runtime, request.session, request.origin, joined.error());
    }
    const auto code = static_cast<std::uint8_t>(joined.error());
    const std::optional<std::string> text =
        code < kToldRefusals ? ProtocolTextSource(runtime.language).channel_join_error_text(code)
                             : std::nullopt;
    std::vector<protocol::SharedBytes> frames;
    if (text) {
      frames = encode_error_text_frame(runtime.max_payload, *text,
                                       snapshot->identity.text_encoding == 1, true);
    }
    if (frames.empty()) {
      co_return AutoJoinOutcome::Failed;
    }
    queue_to_terminal(channels, *snapshot, std::move(frames));
    co_return AutoJoinOutcome::NotJoined;
  }

  ChannelMembershipChange& change = *joined;
  static const ChannelMembershipNeighbours neighbours;
  queue_to_terminal(channels, *snapshot, std::move(change.frames));
  channels.deliver_notices(std::move(change.notifications));
  if (change.member_changed) {
    neighbours.show_member_share_count(runtime, request.session, shares);
  }
  if (change.member_changed && change.link_relay && change.canonical_name) {
    const ChannelMemberAccess access =
        channels.member_access(member.nick, member.level, *change.canonical_name);
    // A named value: g++ 12 destroys a temporary argument of a co_await call twice.
    ChannelLinkBroadcast broadcast{.nick = member.nick,
                                   .channel = *change.canonical_name,
                                   .joined = true,
                                   .operator_rights = access.operator_rights,
                                   .listed_operator = access.listed_operator};
    co_await neighbours.broadcast_channel_to_links(runtime, std::move(broadcast));
  }
  co_return AutoJoinOutcome::Joined;
}

boost::asio::awaitable<void> confinement_rejoin(const SessionRuntime& runtime, std::string channel,
                                                SessionHandle session) {
  if (!runtime.registry) {
    co_return;
  }
  const ForceEnterSettings settings = runtime.force_enter.read();
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(session);
  if (!snapshot || !settings.enabled || !settings.confinement_enabled ||
      snapshot->identity.level == UserLevel::Console) {
    co_return;
  }
  const bool confined = std::ranges::any_of(settings.rules, [&](const ForceEnterRule& rule) {
    return rule.channel_name == channel && level_listed(rule, snapshot->identity.level);
  });
  if (!confined || tracked_session_contains(runtime, session)) {
    co_return;
  }
  AutoJoinRequest request{std::move(channel), session, JoinOrigin::Confinement};
  (void)co_await auto_join_channel(runtime, std::move(request));
}

boost::asio::awaitable<void>
ConfinementNeighbours::force_enter_re_check(const SessionRuntime& runtime, SessionHandle session,
                                            std::string channel) const {
  co_await confinement_rejoin(runtime, std::move(channel), session);
}

} // namespace kestrum
