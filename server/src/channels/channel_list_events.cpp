/*
 * Answers the three channel listing requests by taking a requester snapshot, reading the channel
 * registry and turning the result into frames. Level-filtered listings first await the channel
 * list's part job, so that stored definitions are in the registry before it is read; unfiltered
 * listings and the member list read the registry directly. When the event has a notice route, both
 * channel lists switch to notices, which treat an unreadable list as empty. Settings and live file
 * counts come through the neighbours object, whose reads suspend the coroutine. Every path ends in
 * a completion, with empty frames when there is nothing to send.
 */
#include "channels/channel_list_events.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/login_auth.hpp"
#include "channels/channel_list.hpp"
#include "channels/channel_list_frames.hpp"
#include "channels/default_neighbours.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "protocol/channels/channel_membership.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using Frames = std::vector<protocol::SharedBytes>;

// The registry's channels after the stored definitions are installed; none when the job
// or the registry refuses.
boost::asio::awaitable<std::optional<std::vector<ChannelListEntry>>>
reconciled_entries(const SessionRuntime& runtime) {
  if (!runtime.channel_list || !runtime.channel_registry) {
    co_return std::nullopt;
  }
  std::expected<ChannelJobData, ChannelError> job = co_await runtime.channel_list->await_part_job({});
  if (!job) {
    co_return std::nullopt;
  }
  // A job without registered definitions leaves the registry as it is and the listing goes on.
  // Definitions that the registry refuses end the listing, so a list missing them is never shown.
  if (job->registered && !runtime.channel_registry->apply_registered_channels(*job->registered)) {
    co_return std::nullopt;
  }
  // Read only after the definitions are applied; reading earlier would leave newly stored channels
  // out of this answer.
  auto entries = runtime.channel_registry->list_entries();
  if (!entries) {
    co_return std::nullopt;
  }
  co_return std::move(*entries);
}

// The channels visible to `level` as notices from `route`: a list that cannot be read
// counts as no channels, so the answer is at least ".".
boost::asio::awaitable<Frames> visible_channel_notices(const SessionRuntime& runtime,
                                                       std::uint64_t level,
                                                       const NoticeTarget& route, bool utf8) {
  const std::optional<std::vector<ChannelListEntry>> entries = co_await reconciled_entries(runtime);
  std::vector<ChannelNameCount> channels;
  if (entries) {
    channels = channel_names_with_counts(*entries, level);
  }
  co_return channel_count_notice_frames(channels, route, utf8, runtime.max_payload);
}

} // namespace

boost::asio::awaitable<bool>
ChannelListNeighbours::list_all_for_users(const SessionRuntime& runtime) const {
  // Unreadable settings count as the switch being off, which keeps the listing filtered by level.
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  co_return settings && settings->listall_for_users;
}

boost::asio::awaitable<std::optional<std::vector<std::uint64_t>>>
ChannelListNeighbours::member_file_counts(const SessionRuntime& runtime,
                                          std::vector<SessionHandle> sessions) const {
  if (!runtime.login_authority || !runtime.registry) {
    co_return std::nullopt;
  }
  // The job owns the session list and its own copy of the registry handle, because it runs on the
  // pool and not in this coroutine.
  auto job = [registry = runtime.registry, sessions = std::move(sessions)]()
      -> std::expected<std::optional<std::vector<std::uint64_t>>, AccountStoreError> {
    // A missing answer from the catalogue is returned as a successful job with an empty optional,
    // which keeps it apart from a job that failed to run.
    const std::optional<std::vector<ShareFigures>> figures = registry->share_figures_for(sessions);
    if (!figures) {
      return std::nullopt;
    }
    std::vector<std::uint64_t> counts;
    counts.reserve(figures->size());
    for (const ShareFigures& figure : *figures) {
      counts.push_back(figure.files);
    }
    return counts;
  };
  auto counts = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!counts) {
    co_return std::nullopt;
  }
  // The value inside is itself an optional, so a catalogue without an answer reaches the caller as
  // none, the same as a failed job.
  co_return std::move(*counts);
}

boost::asio::awaitable<EventCompletion>
run_channel_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  // Stays empty unless a listing is built, so a missing requester, a failed read and a failed
  // build all fall through to the same empty answer.
  Frames frames;
  if (requester) {
    const std::uint64_t level = user_level_number(requester->identity.level);
    const std::optional<NoticeTarget> route = notice_route(event);
    if (route) {
      frames = co_await visible_channel_notices(runtime, level, *route, event.utf8);
    } else {
      // Unlike the notice form, this form must not present a failed read as an empty list: it
      // sends no end frame at all.
      const std::optional<std::vector<ChannelListEntry>> entries = co_await reconciled_entries(runtime);
      if (entries) {
        auto built = channel_list_frames(*entries, level, event.utf8, runtime.max_payload);
        if (built) {
          frames = std::move(*built);
        }
      }
    }
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_full_channel_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                            SessionEvent event) {
  // Not a coroutine itself: it hands on the awaitable of the execution, which keeps only a
  // reference to the neighbours object.
  return execute_full_channel_list_event(runtime, std::move(event),
                                         default_neighbours<ChannelListNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_full_channel_list_event(const SessionRuntime& runtime, SessionEvent event,
                                const ChannelListNeighbours& neighbours) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry) {
    co_return complete_with_frames(event, Frames{});
  }
  const std::uint64_t level = user_level_number(requester->identity.level);
  const std::optional<NoticeTarget> route = notice_route(event);
  // The stored switch is read only for requesters below moderator, so moderators and above get the
  // full list without waiting for the settings.
  bool filtered = false;
  if (!is_moderator_or_above(requester->identity.level)) {
    const bool list_all = co_await neighbours.list_all_for_users(runtime);
    filtered = !list_all;
  }
  if (route && filtered) {
    Frames notices = co_await visible_channel_notices(runtime, level, *route, event.utf8);
    co_return complete_with_frames(event, std::move(notices));
  }
  if (route) {
    // Every channel; a registry that cannot be read counts as none.
    std::vector<ChannelNameCount> channels;
    if (auto all = runtime.channel_registry->list_entries()) {
      // No level is passed, so channels are not filtered by visibility.
      channels = channel_names_with_counts(*all, std::nullopt);
    }
    co_return complete_with_frames(
        event, channel_count_notice_frames(channels, *route, event.utf8, runtime.max_payload));
  }
  // An empty filter means every channel. The filter and the source of the entries are chosen
  // together: a filtered list uses the reconciled entries, an unfiltered one the registry as it
  // stands.
  std::optional<std::uint64_t> filter;
  std::optional<std::vector<ChannelListEntry>> entries;
  if (filtered) {
    filter = level;
    entries = co_await reconciled_entries(runtime);
  } else if (auto all = runtime.channel_registry->list_entries()) {
    entries = std::move(*all);
  }
  // Starting from an error lets a list that could not be read take the same degraded path as one
  // that could not be built.
  std::expected<Frames, ChannelError> frames = std::unexpected(ChannelError::Storage);
  if (entries) {
    frames = full_channel_list_frames(*entries, filter, event.utf8, runtime.max_payload);
  }
  // An empty frame list counts as a failure too, since even a listing without channels carries its
  // end entry.
  if (!frames || frames->empty()) {
    DiagnosticLine("KESTRUM_FULL_CHANNEL_LIST_DEGRADED snapshot").emit();
    co_return complete_with_frames(event, Frames{});
  }
  co_return complete_with_frames(event, std::move(*frames));
}

boost::asio::awaitable<EventCompletion>
run_channel_names_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                        SessionEvent event) {
  return execute_channel_names_event(runtime, std::move(event),
                                     default_neighbours<ChannelListNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_names_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelListNeighbours& neighbours) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry) {
    co_return complete_with_frames(event, Frames{});
  }
  const bool utf8 = event.utf8;
  // Passed to each error reply below, so a requester who turned error notices off still gets a
  // completion, without the error text.
  const bool tell = !requester->identity.error_notice_off;
  const ProtocolLanguage language = runtime.language;

  std::optional<std::string> channel;
  // Content that is not a frame leaves the channel unset, just like a payload that does not parse,
  // and both are answered as invalid arguments.
  if (const auto* content = std::get_if<FrameEventContent>(&event.content)) {
    const auto request = protocol::decode_channel_names_request(content->frame);
    if (request.is_parsed()) {
      channel = protocol::decode_session_text_lossy(utf8, request.value().channel);
    }
  }
  if (!channel) {
    co_return complete_with_frames(
        event,
        encode_error_frames(runtime.max_payload, render_invalid_arguments(language, utf8), tell));
  }
  std::expected<ChannelNamesView, ChannelError> view = runtime.channel_registry->names_view(
      *event.session, user_level_number(requester->identity.level), *channel);
  // Only the two refusals a requester can cause are explained to them; other errors go to the
  // diagnostic line and the answer stays empty.
  if (!view) {
    Frames answer;
    if (view.error() == ChannelError::InvalidChannel) {
      answer = encode_error_frames(runtime.max_payload, render_no_such_channel(language, utf8), tell);
    } else if (view.error() == ChannelError::PermissionDenied) {
      answer = encode_error_frames(runtime.max_payload, render_permission_denied(language, utf8), tell);
    } else {
      DiagnosticLine("KESTRUM_CHANNEL_NAMES_LIST_DEGRADED snapshot").emit();
    }
    co_return complete_with_frames(event, std::move(answer));
  }
  // The live counts of the local members' users (the counts taken at their joins stay
  // when the catalogue gives no answer).
  std::vector<SessionHandle> sessions;
  for (const ChannelNamesLine& line : view->lines) {
    // Lines without a session are not asked about and keep the count they came with.
    if (line.session) {
      sessions.push_back(*line.session);
    }
  }
  if (!sessions.empty()) {
    // Taken before the list is moved into the call, because its size can no longer be relied on
    // afterwards.
    const std::size_t asked = sessions.size();
    const std::optional<std::vector<std::uint64_t>> counts =
        co_await neighbours.member_file_counts(runtime, std::move(sessions));
    // Counts are matched by position, so an answer of another length is ignored as a whole; using
    // it could credit files to the wrong member or read past the end.
    if (counts && counts->size() == asked) {
      std::size_t next = 0;
      // Walks the lines in the order used to collect the sessions. With lines A (session), B
      // (none) and C (session) and counts 5 and 9, A gets 5, B is left alone and C gets 9.
      for (ChannelNamesLine& line : view->lines) {
        if (line.session) {
          line.shared_files = (*counts)[next++];
        }
      }
    }
  }
  auto frames = channel_names_frames(*view, utf8, runtime.max_payload);
  // Built before anything is sent, so one line that fails drops the whole list and the requester
  // never sees part of it.
  if (!frames) {
    DiagnosticLine("KESTRUM_CHANNEL_NAMES_LIST_DEGRADED authoritative-snapshot").emit();
    co_return complete_with_frames(event, Frames{});
  }
  co_return complete_with_frames(event, std::move(*frames));
}

} // namespace kestrum
