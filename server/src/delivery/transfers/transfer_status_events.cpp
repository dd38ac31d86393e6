#include "delivery/transfers/transfer_status_events.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/saturating_count.hpp"
#include "delivery/transfers/registered_point_moves.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/transfer_status.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// The reports of a finished transfer, which move points.

SessionReplyBlocks offline_statistics_frames(const SessionRuntime& runtime, std::string_view name,
                                             bool utf8, bool quiet) {
  return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                             protocol::encode_session_text(utf8, name), utf8, quiet);
}

// The 8113 answer: the name as stored, then the four figures as signed decimals.
std::optional<SessionReplyBlocks> statistics_frames(const SessionRuntime& runtime,
                                                    std::string_view name,
                                                    const std::array<std::int64_t, 4>& figures,
                                                    bool utf8) {
  auto encoded_name = protocol::encode_session_text_strict(utf8, name);
  if (!encoded_name) {
    return std::nullopt;
  }
  auto frame = protocol::encode_frame(
      wire(MessageType::UserStatisticsQuery),
      fmt::format("{} {} {} {} {}", *encoded_name, figures[0], figures[1], figures[2], figures[3]),
      runtime.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return SessionReplyBlocks{std::move(*frame)};
}

} // namespace

std::optional<SessionReplyBlocks> user_statistics_reply(const SessionRuntime& runtime,
                                                        std::string_view name_bytes, bool utf8,
                                                        bool quiet) {
  const std::optional<std::string> name = protocol::decode_session_text(utf8, name_bytes);
  if (!name || !runtime.registry) {
    return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                               name_bytes, utf8, quiet);
  }
  const std::string key = nick_key(*name);
  const std::optional<UserProfile> profile = runtime.registry->user_profile_by_username(key);
  if (!profile) {
    // A user of a linked server: the four figures its server last reported.
    const std::optional<NetworkUserView> remote =
        runtime.user_directory ? runtime.user_directory->lookup_network_user(*name) : std::nullopt;
    if (!remote) {
      return offline_statistics_frames(runtime, *name, utf8, quiet);
    }
    return statistics_frames(runtime, remote->name, remote->share_counts, utf8);
  }
  const auto [stored_downloads, stored_uploads] =
      runtime.registry->transfer_totals_by_username(*name).value_or(std::pair{0ull, 0ull});
  std::uint64_t downloads = stored_downloads;
  std::uint64_t uploads = stored_uploads;
  for (const UserProfile& terminal : runtime.registry->whois_terminals_by_username(key)) {
    downloads = saturating_add(downloads, terminal.transfer_counters.current_downloads);
    uploads = saturating_add(uploads, terminal.transfer_counters.current_uploads);
  }
  const TransferCounters& counters = profile->transfer_counters;
  const auto figure = [](const std::optional<std::uint16_t>& value) {
    return value ? std::int64_t{*value} : std::int64_t{-1};
  };
  const auto signed_total = [](std::uint64_t total) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int64_t>::max()));
  };
  return statistics_frames(runtime, profile->name,
                           {signed_total(downloads), signed_total(uploads),
                            figure(counters.status_third), figure(counters.status_fourth)},
                           utf8);
}

namespace {

// A finished download costs the reporting user, a finished upload rewards them.
boost::asio::awaitable<void> move_finished_transfer_points(const SessionRuntime& runtime,
                                                           std::uint16_t message_type,
                                                           std::string user) {
  if (message_type != wire(MessageType::DownloadComplete) &&
      message_type != wire(MessageType::UploadComplete)) {
    co_return;
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings) {
    co_return;
  }
  const TransferPointMove move = message_type == wire(MessageType::DownloadComplete)
                                     ? download_point_move(*settings)
                                     : upload_point_move(*settings);
  co_await apply_registered_point_delta(runtime, std::move(user), move.delta, move.active);
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_transfer_status_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                          SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  SessionRegistry& registry = *runtime.registry;
  const SessionSummary summary = registry.session_summary(*event.session);
  if (frame->message_type == wire(MessageType::UserStatisticsQuery)) {
    if (!summary.found()) {
      co_return complete_with_frames(event, {});
    }
    std::optional<SessionReplyBlocks> reply =
        user_statistics_reply(runtime, frame->payload.view(), event.utf8, summary.error_notice_off);
    co_return complete_with_frames(event, reply.value_or(SessionReplyBlocks{}));
  }

  const std::optional<protocol::TransferStatusChange> change =
      protocol::parse_transfer_status(frame->message_type, frame->payload.view());
  if (!change) {
    co_return complete_with_frames(
        event, wrong_argument_count_frames(runtime.language, runtime.max_payload,
                                           summary.found() && summary.error_notice_off,
                                           std::nullopt, event.utf8));
  }
  if (!registry.update_transfer_counters(*event.session, *change)) {
    co_return complete_with_frames(event, {});
  }
  if (summary.found()) {
    if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
      hook->queue_user_update(summary.name);
    }
    // A Leech's transfers count, but move no points.
    if (summary.level_or_leech() != UserLevel::Leech) {
      co_await move_finished_transfer_points(runtime, frame->message_type, summary.name);
    }
  }
  co_return complete_with_frames(event, {});
}

} // namespace kestrum
