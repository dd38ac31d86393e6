#include "dispatch/share_request_executor.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "accounts/session_checks.hpp"
#include "channels/auto_join_channel.hpp"
#include "channels/force_enter_gate.hpp"
#include "channels/keyword_autojoin_name.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "dispatch/search_browse_start.hpp"
#include "dispatch/search_point_charge.hpp"
#include "links/session_hooks.hpp"
#include "login/after_login/share_requirement.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/share.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/share_request_interceptor.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "shares/blocklist/filename_block_list.hpp"
#include "shares/runtime/share_batch_hold.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_spool.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::Frame;
using protocol::SharedBytes;
using protocol::ShareDecodeError;
using protocol::ShareMessage;

namespace {

constexpr std::uint16_t kShareOne = protocol::wire(protocol::MessageType::Share);
constexpr std::uint16_t kUnshareOne = protocol::wire(protocol::MessageType::Unshare);
constexpr std::uint16_t kShareMany = protocol::wire(protocol::MessageType::ShareBatch);
constexpr std::uint16_t kShareAnyMedia = protocol::wire(protocol::MessageType::ShareGeneric);
constexpr std::uint16_t kSearch = protocol::wire(protocol::MessageType::Search);
constexpr std::uint16_t kBrowse = protocol::wire(protocol::MessageType::Browse);
constexpr std::uint16_t kHashFind = protocol::wire(protocol::MessageType::XkpHashRequest);

void log_command_degraded(const SessionSummary& summary, std::string_view what,
                          std::uint16_t message_type) {
  DiagnosticLine("KESTRUM_SHARE_COMMAND_DEGRADED")
      .field("user", summary.found() ? std::string_view(summary.name) : std::string_view("-"))
      .field("cause", what)
      .field("message_type", message_type)
      .emit();
}

// The route of notice_route, shared; null (nothing allocated) for a request that came
// from the socket.
ShareReplyRoute share_reply_route(const SessionEvent& event) {
  std::optional<NoticeTarget> route = notice_route(event);
  return route ? std::make_shared<const NoticeTarget>(std::move(*route)) : nullptr;
}

// What one request answers, built up as the request runs. Its texts take the request's
// route: a 403 from "Server" in the channel a request was typed in, a 205 from the
// service it went to, else a 404.
struct ShareReplyFrames {
  const SessionRuntime& runtime;
  bool utf8 = false;
  std::vector<SharedBytes> frames;
  // Passed on to the local start and the interceptor, whose texts answer there too.
  ShareReplyRoute route{};

  // Adds `bytes` (in the session's code page) as a notice; with `quiet` (the requester's
  // error notices off) nothing without a route. False when no frame could be built.
  bool notice(std::string_view bytes, bool quiet) {
    if (quiet && !route) {
      return true;
    }
    std::optional<SharedBytes> made =
        encode_notice_frame(runtime.max_payload, route.get(), bytes, utf8);
    if (!made) {
      return false;
    }
    frames.push_back(std::move(*made));
    return true;
  }
  // Adds the text as a notice when it can be encoded for the session; false when it cannot.
  bool required_text(ProtocolTextKey key) {
    const std::string rendered = render_protocol_text(key, runtime.language, {});
    const auto bytes = protocol::encode_session_text_strict(utf8, rendered);
    return bytes && notice(*bytes, false);
  }
  // The same where a text that cannot be encoded is left out.
  void text(ProtocolTextKey key) { (void)required_text(key); }
  bool end_frame(std::uint16_t type, std::string_view browse_nick = {}) {
    auto end = encode_result_end_frame(runtime, type, browse_nick, utf8);
    if (!end) {
      return false;
    }
    frames.push_back(std::move(*end));
    return true;
  }
  void invalid_arguments(bool quiet) {
    if (const auto payload = render_invalid_arguments(runtime.language, utf8)) {
      (void)notice(*payload, quiet);
    }
  }
};

SpoolAddEntry spool_entry(const protocol::ShareEntry& entry, bool counted) {
  SpoolAddEntry made;
  made.file_name = entry.path;
  made.size = entry.size;
  if (entry.kind == protocol::ShareFileKind::Mp3) {
    made.audio = ShareAudioFigures{entry.bitrate, entry.frequency, entry.duration};
  } else {
    made.media_kind = static_cast<std::uint8_t>(entry.media);
  }
  made.counted = counted;
  return made;
}

// Whether the requester's class may share files the block list matches: users (below
// Admin) and mods+ (Admin and above) each have their allowance; an unknown session none.
bool may_share_blocked(const SessionRuntime& runtime, const SessionSummary& summary) {
  if (!summary.found() || !runtime.settings_control) {
    return false;
  }
  const ShareLimits limits = runtime.settings_control->cells().share_limits.read();
  return at_least(summary.level_or_leech(), UserLevel::Admin) ? limits.mods_share_blocked
                                                              : limits.users_share_blocked;
}

// The new files split by the block list (all clean when there is none or it is off);
// blocked ones are kept, as unclean, only when `keep_blocked`.
FilenameBlockPartition split_blocked_entries(const SessionRuntime& runtime,
                                             std::vector<protocol::ShareEntry> entries,
                                             bool keep_blocked) {
  if (!runtime.filename_blocklist || !runtime.filename_blocklist->enabled()) {
    return FilenameBlockPartition{std::move(entries), {}};
  }
  FilenameBlockPartition split = runtime.filename_blocklist->partition(std::move(entries));
  if (!keep_blocked) {
    split.blocked.clear();
  }
  return split;
}

// The spool of the requesting session's own share, or null.
// Whether the session whose share a command was sent for has left the registry meanwhile
// (a client that publishes and disconnects at once): its share list ended with it, so a
// change that finds no spool, or a spool that closed under it, is nothing to store and no
// failure. A share of another session, or a session still registered, is not this case.
bool requester_has_left(const SessionRuntime& runtime, const ShareCommandContent& content,
                        const std::optional<SessionHandle>& session, const SessionSummary& summary) {
  if (!session || !runtime.registry || summary.found() || !content.share_state) {
    return false;
  }
  const ShareSessionHandle* shares = content.share_state->shares();
  return shares != nullptr && shares->session() == *session;
}

bool requester_has_left(const SessionRuntime& runtime, const ShareCommandContent& content,
                        const std::optional<SessionHandle>& session) {
  return session && runtime.registry &&
         requester_has_left(runtime, content, session,
                            runtime.registry->session_summary(*session));
}

std::shared_ptr<ShareSpool> own_spool(const ShareCommandContent& content,
                                      const std::optional<SessionHandle>& session) {
  if (!content.share_state || !session) {
    return nullptr;
  }
  const ShareSessionHandle* shares = content.share_state->shares();
  if (shares == nullptr || !shares->registered() || !(shares->session() == *session)) {
    return nullptr;
  }
  return shares->spool();
}

// The spool requests of one decoded submission; none when nothing is to change. Blocked
// files that may be shared travel first, in one uncounted batch, then the clean ones.
std::vector<ShareSpoolRequest> spool_requests_of(const SessionRuntime& runtime, ShareMessage message,
                                                 bool keep_blocked) {
  std::vector<ShareSpoolRequest> requests;
  auto add_entries = [&](std::vector<protocol::ShareEntry> entries) {
    FilenameBlockPartition split = split_blocked_entries(runtime, std::move(entries), keep_blocked);
    if (!split.blocked.empty()) {
      ShareSpoolRequest::AddMany unclean;
      unclean.counted = false;
      for (const protocol::ShareEntry& entry : split.blocked) {
        unclean.entries.push_back(spool_entry(entry, false));
      }
      requests.push_back(ShareSpoolRequest{std::move(unclean)});
    }
    std::vector<protocol::ShareEntry>& passed = split.allowed;
    if (passed.size() == 1) {
      requests.push_back(ShareSpoolRequest{ShareSpoolRequest::AddOne{spool_entry(passed.front(), true)}});
    } else if (!passed.empty()) {
      ShareSpoolRequest::AddMany many;
      for (const protocol::ShareEntry& entry : passed) {
        many.entries.push_back(spool_entry(entry, true));
      }
      requests.push_back(ShareSpoolRequest{std::move(many)});
    }
  };
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ShareMessage::Share> ||
                      std::is_same_v<T, ShareMessage::ShareGeneric>) {
          add_entries({std::move(value.entry)});
        } else if constexpr (std::is_same_v<T, ShareMessage::ShareBatch>) {
          add_entries(std::move(value.entries));
        } else if constexpr (std::is_same_v<T, ShareMessage::Unshare>) {
          requests.push_back(ShareSpoolRequest{ShareSpoolRequest::Remove{std::move(value.path)}});
        } else if constexpr (std::is_same_v<T, ShareMessage::UnshareAll>) {
          requests.push_back(ShareSpoolRequest{ShareSpoolRequest::Clear{}});
        }
      },
      message.value);
  return requests;
}

// Decoding failures of a submission: the answer and the log line of its type.
void answer_submission_failure(ShareReplyFrames& answer, const SessionSummary& summary,
                               std::uint16_t type, ShareDecodeError error) {
  const bool quiet = summary.found() && summary.error_notice_off;
  switch (type) {
  case kShareOne:
    answer.invalid_arguments(quiet);
    return;
  case kUnshareOne:
    log_command_degraded(summary, "invalid-remove-filename", type);
    return;
  case kShareMany:
    log_command_degraded(summary, "invalid-batch-tuple", type);
    return;
  case kShareAnyMedia:
    if (error == ShareDecodeError::Mp3MediaType) {
      if (!quiet) {
        answer.text(ProtocolTextKey::SHARE_10300);
      }
    } else if (error == ShareDecodeError::UnrecognizedMediaType) {
      log_command_degraded(summary, "generic-media-type", type);
    } else {
      answer.invalid_arguments(quiet);
    }
    return;
  default:
    return;
  }
}

// The names of the files the spool requests add: the clean ones first, then the blocked
// ones kept anyway.
std::vector<std::string> added_file_names(const std::vector<ShareSpoolRequest>& requests) {
  std::vector<std::string> names;
  std::vector<std::string> unclean;
  for (const ShareSpoolRequest& request : requests) {
    if (const auto* one = std::get_if<ShareSpoolRequest::AddOne>(&request.request)) {
      names.push_back(one->entry.file_name);
    } else if (const auto* many = std::get_if<ShareSpoolRequest::AddMany>(&request.request)) {
      for (const SpoolAddEntry& entry : many->entries) {
        (many->counted ? names : unclean).push_back(entry.file_name);
      }
    }
  }
  names.insert(names.end(), unclean.begin(), unclean.end());
  return names;
}

void log_autojoin_skipped(std::string_view stage, std::string_view cause) {
  DiagnosticLine("KESTRUM_KEYWORD_AUTOJOIN_SKIPPED").field("stage", stage).field("cause", cause).emit();
}

// Joins the session to the keyword channels its new files name; while its shares are
// still being registered the names wait in its deferred list instead.
boost::asio::awaitable<void> run_keyword_autojoin(const SessionRuntime& runtime,
                                                  const SessionHandle& session,
                                                  const std::vector<std::string>& names) {
  if (!runtime.settings_control || names.empty()) {
    co_return;
  }
  const KeywordAutojoin settings = runtime.settings_control->cells().keyword_autojoin.read();
  if (!settings.enabled || settings.prefix.empty()) {
    co_return;
  }
  std::vector<std::string> channels = keyword_file_channels(names, settings.prefix);
  if (channels.empty()) {
    co_return;
  }
  if (tracked_session_contains(runtime, session) && runtime.deferred_autojoins) {
    const std::lock_guard lock(runtime.deferred_autojoins->mutex);
    std::vector<std::string>& deferred = runtime.deferred_autojoins->entries[session];
    deferred.insert(deferred.end(), channels.begin(), channels.end());
    co_return;
  }
  const std::optional<SessionSnapshot> snapshot =
      runtime.registry ? runtime.registry->snapshot_by_session(session) : std::nullopt;
  if (!snapshot) {
    log_autojoin_skipped("session", "gone");
    co_return;
  }
  for (std::string& channel : channels) {
    AutoJoinRequest request{std::move(channel), session, JoinOrigin::Client};
    const AutoJoinOutcome outcome = co_await auto_join_channel(runtime, std::move(request));
    if (outcome == AutoJoinOutcome::Failed) {
      log_autojoin_skipped("join", "ActorClosed");
    }
  }
}

boost::asio::awaitable<void> run_submissions(const SessionRuntime& runtime, ShareCommandContent& content,
                                             const std::optional<SessionHandle>& session,
                                             ShareReplyFrames& answer) {
  const SessionSummary summary =
      runtime.registry && session ? runtime.registry->session_summary(*session) : SessionSummary{};
  if (requester_has_left(runtime, content, session, summary)) {
    co_return;
  }
  const std::shared_ptr<ShareSpool> spool = own_spool(content, session);
  const bool keep_blocked = may_share_blocked(runtime, summary);
  // A batch that adds files moves the session's settle deadline now and again when it
  // ends, so a force-enter settle waits for the list to stop changing.
  std::optional<ShareSettleMark> settle_mark;
  if (session && std::ranges::any_of(content.frames, [](const Frame& frame) {
        return protocol::is_share_addition_type(frame.message_type);
      })) {
    settle_mark.emplace(share_settle_guard(runtime, *session));
  }
  // Every change of the batch, in order; the batch's hold goes with the last one.
  std::vector<ShareSpoolRequest> requests;
  for (const Frame& frame : content.frames) {
    const std::uint16_t type = frame.message_type;
    if (!runtime.shares) {
      log_command_degraded(summary, "runtime-unavailable", type);
      continue;
    }
    if (protocol::is_share_addition_type(type) && shares_paused(runtime)) {
      answer.text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE);
      continue;
    }
    auto decoded = protocol::decode_share_message(frame);
    if (!decoded) {
      answer_submission_failure(answer, summary, type, decoded.error());
      continue;
    }
    const protocol::ShareBatchRejections& skipped = decoded->rejections;
    if (skipped.invalid_text != 0 || skipped.invalid_number != 0 || skipped.malformed != 0) {
      DiagnosticLine("KESTRUM_SHARE_COMMAND_DEGRADED")
          .field("cause", "share-tuples-skipped")
          .field("encoding", skipped.invalid_text)
          .field("numeric", skipped.invalid_number)
          .field("token", skipped.malformed)
          .emit();
    }
    for (ShareSpoolRequest& request :
         spool_requests_of(runtime, std::move(decoded->message), keep_blocked)) {
      requests.push_back(std::move(request));
    }
  }
  if (requests.empty()) {
    co_return;
  }
  if (!spool) {
    log_command_degraded(summary, "temporary-store", content.frames.front().message_type);
    co_return;
  }
  const std::vector<std::string> added = added_file_names(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::optional<ShareSpoolBatchGuard> guard;
    if (i + 1 == requests.size() && content.batch_hold) {
      guard.emplace(make_share_batch_guard(*spool, std::move(*content.batch_hold)));
    }
    auto spooled = co_await spool_share_operations(spool, std::move(requests[i]), std::move(guard));
    if (!spooled) {
      if (requester_has_left(runtime, content, session)) {
        co_return;
      }
      log_command_degraded(summary, "temporary-store", content.frames.front().message_type);
      co_return;
    }
  }
  if (session) {
    co_await run_keyword_autojoin(runtime, *session, added);
  }
}

// Where a query stands after one of its steps.
enum class QueryStep : std::uint8_t { Go, Answered, ActorClosed };

// The checks of a search or browse before its start (see the header).
QueryStep admit_query(const SessionRuntime& runtime, const SessionSummary& summary,
                      const SessionHandle& session, std::uint16_t type, std::string_view browse_nick,
                      ShareReplyFrames& answer) {
  const UserLevel level = summary.level_or_leech();
  // A user who still owes the login consent neither searches nor browses: a search gets
  // its end frame, a browse nothing.
  if (summary.found() && login_consent_pending(runtime, summary.name)) {
    if (type == kSearch) {
      answer.end_frame(kSearch);
    }
    return QueryStep::Answered;
  }
  if (type == kSearch && runtime.tracked_sessions && tracked_session_contains(runtime, session)) {
    if (!answer.required_text(ProtocolTextKey::INITIAL_SHARES_PENDING) || !answer.end_frame(kSearch)) {
      return QueryStep::ActorClosed;
    }
    return QueryStep::Answered;
  }
  if (type == kBrowse && summary.found() && level == UserLevel::Leech) {
    answer.end_frame(kBrowse, browse_nick);
    return QueryStep::Answered;
  }
  if (type == kSearch) {
    if (!summary.found()) {
      return QueryStep::ActorClosed;
    }
    if (!is_moderator_or_above(level) && runtime.channel_registry) {
      const ForceEnterSettings settings = runtime.force_enter.read();
      auto joined = runtime.channel_registry->channels_of_session(session);
      if (!joined) {
        return QueryStep::ActorClosed;
      }
      if (!membership_gate_passes(settings, level, *joined)) {
        if (!answer.required_text(ProtocolTextKey::MEMBERSHIP_GATE_REQUIRED) ||
            !answer.end_frame(kSearch)) {
          return QueryStep::ActorClosed;
        }
        return QueryStep::Answered;
      }
    }
    if (level == UserLevel::Leech) {
      answer.end_frame(kSearch);
      return QueryStep::Answered;
    }
  }
  if (!runtime.shares) {
    answer.end_frame(type, browse_nick);
    return QueryStep::Answered;
  }
  return QueryStep::Go;
}

// The share requirement of the points settings for a search or browse: a refusal is
// answered with its text and the end frame.
boost::asio::awaitable<QueryStep> check_share_requirement(const SessionRuntime& runtime,
                                                          const SessionHandle& session,
                                                          std::uint16_t type, std::string_view echo,
                                                          bool quiet, ShareReplyFrames& answer) {
  const bool search = type == kSearch;
  // Browsing one's own files never meets the requirement's gate.
  std::string exempt_name = search ? std::string() : std::string(echo);
  const ShareGate kind = search ? ShareGate::Search : ShareGate::BrowseQueue;
  const ShareRequirementResult gate =
      co_await check_share_gate(runtime, session, std::move(exempt_name), kind);
  if (gate.verdict == kShareRequirementAllowed) {
    co_return QueryStep::Go;
  }
  if (gate.verdict == kShareRequirementNotEvaluated) {
    co_return QueryStep::ActorClosed;
  }
  const std::string payload = render_share_requirement_refusal(
      runtime.language,
      search ? ProtocolTextKey::POINT_SHARE_OPERATION_SEARCH : ProtocolTextKey::POINT_SHARE_OPERATION_BROWSE,
      std::nullopt, gate, answer.utf8);
  if (!answer.notice(payload, quiet) || !answer.end_frame(type, echo)) {
    co_return QueryStep::ActorClosed;
  }
  co_return QueryStep::Answered;
}

// The nick a browse names, for its echo: the payload as the client sent it (UTF-8 here).
std::string browse_echo_nick(const Frame& frame) {
  std::string nick(frame.payload.view());
  while (!nick.empty() && nick.back() == ' ') {
    nick.pop_back();
  }
  return nick;
}

struct ActorClosed {};
using QueryAnswer = std::expected<FrameStreamReceiver, ActorClosed>;

boost::asio::awaitable<QueryAnswer> run_query(const SessionRuntime& runtime,
                                              boost::asio::any_io_executor executor, Frame frame,
                                              SessionHandle session, bool utf8,
                                              ShareReplyFrames& answer) {
  const std::uint16_t type = frame.message_type;
  const SessionSummary summary =
      runtime.registry ? runtime.registry->session_summary(session) : SessionSummary{};
  const std::string echo = type == kBrowse ? browse_echo_nick(frame) : std::string();
  auto answered = [&] { return QueryAnswer(FrameStream::finished(executor, std::move(answer.frames))); };
  // The answer of a step that ended the query; none when the query goes on.
  auto ended_by = [&](QueryStep step) -> std::optional<QueryAnswer> {
    if (step == QueryStep::Go) {
      return std::nullopt;
    }
    if (step == QueryStep::Answered) {
      return answered();
    }
    return QueryAnswer(std::unexpected(ActorClosed{}));
  };
  if (std::optional<QueryAnswer> ended = ended_by(admit_query(runtime, summary, session, type, echo, answer))) {
    co_return std::move(*ended);
  }
  const bool quiet = summary.found() && summary.error_notice_off;
  auto decoded = protocol::decode_share_request(frame);
  if (!decoded) {
    if (type == kSearch) {
      if (decoded.error() == ShareDecodeError::TooFewSearchTokens) {
        answer.invalid_arguments(quiet);
      } else if (decoded.error() == ShareDecodeError::MissingFilenameContains) {
        answer.text(ProtocolTextKey::SHARE_INVALID_SEARCH);
      }
      answer.end_frame(kSearch);
    } else {
      answer.invalid_arguments(quiet);
    }
    co_return answered();
  }
  if (type == kBrowse && shares_paused(runtime)) {
    answer.text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE);
    answer.end_frame(kBrowse, echo);
    co_return answered();
  }
  const QueryStep requirement = co_await check_share_requirement(runtime, session, type, echo, quiet, answer);
  if (std::optional<QueryAnswer> ended = ended_by(requirement)) {
    co_return std::move(*ended);
  }
  // The requester as the registry knows it now; a search of a session gone meanwhile
  // still gets its end frame.
  const SessionSummary requester_summary =
      runtime.registry ? runtime.registry->session_summary(session) : SessionSummary{};
  if (!requester_summary.found()) {
    if (type == kSearch) {
      answer.end_frame(kSearch);
    }
    co_return answered();
  }
  if (type == kBrowse) {
    // A browse pays like a search, wherever the browsed user is (a search pays once its
    // words and its rate are known, in the local start).
    const SearchCharge charge = co_await charge_search_points(runtime, session);
    if (charge.refused) {
      const std::string refusal = render_point_refusal(runtime, charge.credit);
      if (const auto bytes = protocol::encode_session_text_strict(utf8, refusal)) {
        (void)answer.notice(*bytes, false);
      }
      answer.end_frame(kBrowse, echo);
      co_return answered();
    }
  }
  const ShareRequester requester{session, requester_summary, utf8, answer.route};
  if (runtime.share_interceptor) {
    auto start_local = [&runtime, executor, requester, message = *decoded] {
      return start_local_share_query(runtime, executor, requester, message);
    };
    InterceptedShareRequest offered{session, requester_summary,      frame,       *decoded,
                                    utf8,    std::move(start_local), answer.route};
    InterceptedShareAnswer taken = co_await runtime.share_interceptor->intercept(std::move(offered));
    if (taken) {
      co_return std::move(*taken);
    }
  }
  co_return co_await start_search_or_browse(runtime, executor, requester, std::move(*decoded));
}

// "KESTRUM_SHARE_ITEM_SKIPPED user=.. ip=.. stage=.. cause=.. message_type=..".
void log_share_item_skipped(const SessionRuntime& runtime, const SessionHandle& session,
                            std::string_view stage, std::string_view cause, std::uint16_t type) {
  const SessionLogContext context =
      runtime.registry ? log_context(*runtime.registry, session) : SessionLogContext{"-", "-"};
  DiagnosticLine("KESTRUM_SHARE_ITEM_SKIPPED")
      .field("user", context.user)
      .field("ip", context.ip)
      .field("stage", stage)
      .field("cause", cause)
      .field("message_type", type)
      .emit();
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_share_command_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  auto* reply = std::get_if<OneShotSender<FrameStreamReply>>(&event.reply);
  auto* content = std::get_if<ShareCommandContent>(&event.content);
  const auto executor = co_await boost::asio::this_coro::executor;
  ShareReplyFrames answer{runtime, event.utf8, {}, share_reply_route(event)};
  if (content == nullptr || content->frames.empty() || !event.session) {
    if (reply != nullptr) {
      (void)reply->send(FrameStreamReply(FrameStreamReceiver()));
    }
    co_return EventCompletion::Completed;
  }
  const Frame& first = content->frames.front();
  FrameStreamReceiver stream;
  if (first.message_type == kSearch || first.message_type == kBrowse) {
    Frame request = first;
    QueryAnswer answered =
        co_await run_query(runtime, executor, std::move(request), *event.session, event.utf8, answer);
    if (answered) {
      stream = std::move(*answered);
    } else {
      // The executor could not answer: the client still gets the request's end frame.
      log_share_item_skipped(runtime, *event.session, "handler", "ActorClosed", first.message_type);
      ShareReplyFrames fallback{runtime, event.utf8, {}};
      fallback.end_frame(first.message_type, browse_echo_nick(first));
      stream = FrameStream::finished(executor, std::move(fallback.frames));
    }
  } else if (first.message_type == kHashFind) {
    const SessionSummary summary =
        runtime.registry ? runtime.registry->session_summary(*event.session) : SessionSummary{};
    if (const auto root = protocol::parse_find_request(first.payload.view())) {
      const ShareRequester requester{*event.session, summary, event.utf8};
      stream = start_hash_find(runtime, executor, requester, *root);
    } else {
      stream = FrameStream::finished(executor, {});
    }
  } else {
    co_await run_submissions(runtime, *content, event.session, answer);
    stream = FrameStream::finished(executor, std::move(answer.frames));
  }
  if (reply != nullptr && !reply->send(FrameStreamReply(std::move(stream))) &&
      content->frames.size() == 1) {
    // The session left before its answer could be handed over.
    log_share_item_skipped(runtime, *event.session, "response", "refused", first.message_type);
  }
  co_return EventCompletion::Completed;
}

} // namespace kestrum
