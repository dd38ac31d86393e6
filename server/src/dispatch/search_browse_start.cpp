/*
 * Turns an accepted search, browse or hash find into a stream of reply frames for the requester. A
 * request that fails a check gets an already finished stream, usually holding just its end frame
 * or a notice followed by it. One that passes gets a live stream fed by two tasks: a worker fills
 * a bounded reply queue, and a forwarder moves those frames to the session. The order of the
 * checks matters, because the rate check and the points charge use something up and so come after
 * the checks that cost nothing. The job and the completion callback own copies or shared
 * references, since they outlive the call that made them.
 */
#include "dispatch/search_browse_start.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/session_checks.hpp"
#include "dispatch/browse_notice.hpp"
#include "dispatch/search_point_charge.hpp"
#include "observability/counters.hpp"
#include "observability/operation_event_kind.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/query_rate_window.hpp"
#include "shares/search/search_conditions.hpp"
#include "shares/search/share_query_worker.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

using protocol::SharedBytes;

namespace {

// An absent end frame adds nothing, so an empty list with no end gives a finished stream without a
// single frame. That is how a failed encoding of the end frame passes through the refusal paths
// without a special case.
std::vector<SharedBytes> with_end_frame(std::vector<SharedBytes> frames,
                                        std::optional<SharedBytes> end) {
  if (end) {
    frames.push_back(std::move(*end));
  }
  return frames;
}

ShareQueryRequester query_requester(const SessionRuntime& runtime, const ShareRequester& requester) {
  ShareQueryRequester made;
  made.handle = requester.handle;
  made.nick = requester.summary.name;
  made.level = requester.summary.level_or_leech();
  made.data_port = requester.summary.data_port;
  made.advertised = requester.summary.ipv4_address;
  // Stays unset when the session has no public address; only the first part of the stored pair is
  // passed to the worker.
  if (requester.summary.public_ipv4) {
    made.public_ipv4 = requester.summary.public_ipv4->first;
  }
  made.utf8 = requester.utf8;
  made.max_payload = runtime.max_payload;
  // A session that negotiated the hash requests gets each result's root after it.
  made.hash_proof = requester.summary.xkp_9274_on;
  return made;
}

// The limits are read once and copied into the job, so one query runs under one consistent set and
// a later change of the settings applies to queries started afterwards. The cap travels as a flag
// and a number, which keeps "no cap" (false, 0) apart from a configured cap of 0 (true, 0).
ShareQueryLimits query_limits(const SessionRuntime& runtime) {
  const RuntimeLimits limits = runtime.runtime_limits.read();
  ShareQueryLimits made;
  made.search_results = limits.default_results;
  made.per_owner_cap_enabled = limits.owner_result_cap.has_value();
  made.per_owner_cap = limits.owner_result_cap.value_or(0);
  made.browse_max = limits.browse_limit;
  made.browse_unlimited = limits.browse_unlimited;
  return made;
}

// What a finished search or browse leaves behind: its results in the activity counters,
// and the completion event "search.completed" (the terms as the query label) or
// "browse.completed" (the browsed user as the target) with the result count.
ShareQueryCompletion completion_recorder(const SessionRuntime& runtime, SessionHandle handle,
                                         std::string requester, std::string subject) {
  // With neither an event recorder nor counters there is nothing to do at the end, so the job gets
  // an empty completion.
  if (!runtime.operation_events && !runtime.activity) {
    return {};
  }
  // The callback runs when the query ends, long after the starting call has returned, so it holds
  // the recorder, counters and registry by shared ownership and the names by value. It references
  // nothing in the runtime object itself.
  return [recorder = runtime.operation_events, activity = runtime.activity,
          registry = runtime.registry, handle = std::move(handle),
          requester = std::move(requester),
          subject = std::move(subject)](ShareQueryKind kind, std::uint64_t sent) {
    const bool search = kind == ShareQueryKind::Search;
    if (activity) {
      if (search) {
        activity->count_search_result(sent);
      } else {
        activity->add_files_browsed(sent);
      }
    }
    if (!recorder) {
      return;
    }
    // Once per finished query, not per result: the client text comes from the registry.
    std::string client;
    if (registry) {
      // The lookup happens at completion, not at the start: if the session has left the registry
      // by then, the event is still recorded, with an empty client text.
      if (auto snapshot = registry->snapshot_by_session(handle)) {
        client = std::move(snapshot->identity.client);
      }
    }
    if (search) {
      record_operation_event(recorder, SearchCompleted{requester, std::move(client), subject,
                                                       SearchOrigin::Local, sent, std::nullopt});
    } else {
      record_operation_event(recorder, BrowseCompleted{requester, std::move(client), subject, sent,
                                                       std::nullopt});
    }
  };
}

// The worker's frames go on to the session's stream until the worker's end mark (an
// empty frame); a session that went away closes the worker's queue.
boost::asio::awaitable<void> forward_share_replies(std::shared_ptr<ShareReplyQueue> replies,
                                                   FrameStreamSender sender) {
  for (;;) {
    std::optional<SharedBytes> item = co_await replies->pop();
    // Both a missing item and an empty frame stop the loop. The empty frame is therefore reserved
    // as the end mark: a worker that pushed one among its results would cut off everything after
    // it.
    if (!item || item->empty()) {
      break;
    }
    const bool sent = co_await sender.send(std::move(*item));
    if (!sent) {
      // The receiver is gone, so closing the queue tells the worker that its further frames have
      // no reader. The stream itself needs no end here, unlike on the normal way out below.
      replies->close();
      co_return;
    }
  }
  replies->close();
  co_await sender.end();
}

// Runs the worker, then marks its end for the forwarder.
boost::asio::awaitable<void> run_then_mark_end(boost::asio::awaitable<void> worker,
                                               std::shared_ptr<ShareReplyQueue> replies) {
  co_await std::move(worker);
  (void)co_await replies->push(SharedBytes{});
}

using WorkerFactory = std::move_only_function<boost::asio::awaitable<void>(ShareQueryJob)>;

// Wires worker, queue, forwarder and stream together. Callers must have checked that
// runtime.shares is set, as it is dereferenced at once. The end_frame argument serves only the
// case where the forwarder cannot be started; in a running query the worker sends its own end
// frame, so adding this one too would end the reply twice.
LocalShareStart spawn_share_query(const SessionRuntime& runtime,
                                      const boost::asio::any_io_executor& executor,
                                      const ShareRequester& requester, WorkerFactory worker,
                                      std::optional<SharedBytes> end_frame,
                                      ShareQueryCompletion on_completed) {
  const ShareRuntimeHandle& shares = runtime.shares->runtime;
  FrameStream stream = FrameStream::create(executor, kShareReplyQueueCapacity);
  auto replies = std::make_shared<ShareReplyQueue>(executor, kShareReplyQueueCapacity);
  ShareQueryJob job{ShareQuerySources{shares.storage, runtime.registry.get(), shares.pool},
                    ShareQueryRequester{}, ShareQueryLimits{}, nullptr, {}};
  job.requester = query_requester(runtime, requester);
  job.limits = query_limits(runtime);
  // The queue is shared by the job, the task that pushes the end mark and the forwarder, so it
  // lives until the last of them lets go.
  job.replies = replies;
  job.on_completed = std::move(on_completed);

  // The registry must outlive the worker: the task keeps a reference.
  auto run_worker = [registry = runtime.registry, job = std::move(job), worker = std::move(worker),
                     replies](boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
    // The job is moved into the worker, so this task body can run only once. The end mark goes
    // through the separate reference to the queue, which is still valid after the job has been
    // handed over.
    boost::asio::awaitable<void> work = worker(std::move(job));
    co_await run_then_mark_end(std::move(work), replies);
    (void)registry;
  };
  auto run_forwarder = [replies, sender = std::move(stream.sender)](
                           boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
    co_await forward_share_replies(replies, std::move(sender));
  };
  // The forwarder is started before the worker. If it cannot start, no query is running yet and
  // the request can still be answered with a finished stream; in the other order a worker could be
  // filling a queue that nobody empties.
  if (!spawn_share_task_on_calling_loop(shares, "share-query-forward", std::move(run_forwarder))) {
    return {FrameStream::finished(executor, with_end_frame({}, std::move(end_frame))), false};
  }
  if (!spawn_share_task_on_calling_loop(shares, "share-query", std::move(run_worker))) {
    replies->close();
  }
  return {std::move(stream.receiver), true};
}

// A start that answers `text` on the requester's route and the end frame, without a worker.
LocalShareStart refused_with(const SessionRuntime& runtime,
                             const boost::asio::any_io_executor& executor,
                             const ShareRequester& requester, std::string_view text,
                             std::optional<SharedBytes> end) {
  // The notice comes before the end frame, because the end frame closes the reply for the client.
  // A text that could not be encoded yields an empty list, leaving the end frame alone.
  return {
      FrameStream::finished(
          executor, with_end_frame(share_notice_frames(runtime, requester, text), std::move(end))),
      false};
}

// One started search or browse in the service's activity counters.
void count_activity(const SessionRuntime& runtime, std::uint16_t request_type) {
  // Anything other than a search counts as a browse, so callers must pass one of these two types.
  // Hash finds are not counted here.
  if (runtime.activity) {
    (request_type == wire(MessageType::Search) ? runtime.activity->searches
                                               : runtime.activity->browses)
        .add(1);
  }
}

} // namespace

std::vector<SharedBytes> share_notice_frames(const SessionRuntime& runtime,
                                             const ShareRequester& requester,
                                             std::string_view text) {
  return encode_routed_text_frames(runtime.max_payload, requester.route.get(), text,
                                   requester.utf8);
}

std::optional<SharedBytes> encode_result_end_frame(const SessionRuntime& runtime,
                                                   std::uint16_t request_type,
                                                   std::string_view browse_nick, bool utf8) {
  if (request_type == wire(MessageType::Search)) {
    auto frame = protocol::encode_frame(wire(MessageType::SearchEnd), std::string_view{},
                                        runtime.max_payload);
    return frame ? std::optional(std::move(*frame)) : std::nullopt;
  }
  // Only searches and browses have an end frame of this kind; any other type yields none, as does
  // a frame that cannot be encoded.
  if (request_type != wire(MessageType::Browse)) {
    return std::nullopt;
  }
  auto bytes = protocol::encode_session_bytes_strict(browse_nick, utf8);
  // The payload is a view into either the encoded bytes or the caller's nick, so the encoded bytes
  // must stay alive until the frame is built.
  const std::string_view payload = bytes ? bytes->view() : browse_nick;
  auto frame = protocol::encode_frame(wire(MessageType::BrowseEnd), payload, runtime.max_payload);
  return frame ? std::optional(std::move(*frame)) : std::nullopt;
}

// A call may count the query as well as test it, so it should be made once per request and after
// the checks that can refuse it for free. Searches and hash finds of a session share this window;
// browses do not touch it. The limit is read on each call, so a changed setting takes effect with
// the next query.
bool search_rate_allows(const SessionRuntime& runtime, const SessionHandle& session) {
  if (!runtime.query_rate) {
    return true;
  }
  const std::uint32_t limit = runtime.runtime_limits.read().combined_query_rate_limit;
  return runtime.query_rate->admit(session, limit);
}

boost::asio::awaitable<LocalShareStart>
start_local_share_query(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                       ShareRequester requester, protocol::ShareMessage message) {
  const bool utf8 = requester.utf8;
  const UserLevel level = requester.summary.level_or_leech();
  // The message is a by-value parameter and so lives in the coroutine frame. This pointer, and the
  // search one below, stay valid across the suspension but not after the coroutine ends, which is
  // why the workers capture copies.
  if (const auto* browse = std::get_if<protocol::ShareMessage::Browse>(&message.value)) {
    std::optional<SharedBytes> end =
        encode_result_end_frame(runtime, wire(MessageType::Browse), browse->nick, utf8);
    if (!runtime.shares || !runtime.registry) {
      co_return LocalShareStart{FrameStream::finished(executor, with_end_frame({}, std::move(end))), false};
    }
    const std::optional<UserProfile> target =
        runtime.registry->user_profile_by_username_without_shares(nick_key(browse->nick));
    if (!target) {
      const std::string text = render_protocol_text(ProtocolTextKey::BROWSE_FAILED, runtime.language, {});
      co_return refused_with(runtime, executor, requester, text, std::move(end));
    }
    // Moderators and above skip the ignore list. Others who are ignored get the end frame without
    // a text, so the reply looks like a browse without results. This comes before the notice
    // below, so the target hears nothing of a requester they ignore.
    if (!is_moderator_or_above(level) &&
        runtime.registry->ignore_list_contains(nick_key(target->name), requester.summary.name)) {
      co_return LocalShareStart{FrameStream::finished(executor, with_end_frame({}, std::move(end))), false};
    }
    notify_browsed_user(runtime, executor, target->name, requester.summary.name, level,
                        requester.summary.ipv4_address);
    count_activity(runtime, wire(MessageType::Browse));
    auto worker = [nick = browse->nick](ShareQueryJob job) {
      return run_share_browse_worker(std::move(job), nick);
    };
    co_return spawn_share_query(runtime, executor, requester, std::move(worker), std::move(end),
                                completion_recorder(runtime, requester.handle, requester.summary.name, browse->nick));
  }

  const auto* search = std::get_if<protocol::ShareMessage::Search>(&message.value);
  std::optional<SharedBytes> end =
      encode_result_end_frame(runtime, wire(MessageType::Search), {}, utf8);
  if (search == nullptr) {
    co_return LocalShareStart{FrameStream::finished(executor, with_end_frame({}, std::move(end))), false};
  }
  // Splitting comes before the pause, rate and points checks, so a search with nothing to look for
  // neither uses up the rate window nor costs points.
  SplitSearch split = split_search_conditions(search->clauses);
  if (split.outcome != SplitSearch::Outcome::Ready) {
    co_return LocalShareStart{FrameStream::finished(executor, with_end_frame({}, std::move(end))), false};
  }
  if (shares_paused(runtime)) {
    const std::string text =
        render_protocol_text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE, runtime.language, {});
    co_return refused_with(runtime, executor, requester, text, std::move(end));
  }
  if (!runtime.shares || !search_rate_allows(runtime, requester.handle)) {
    co_return LocalShareStart{FrameStream::finished(executor, with_end_frame({}, std::move(end))), false};
  }
  // The charge is the last check, so a search turned away for the pause, missing shares or the
  // rate limit is not charged. It is also the one point where this coroutine can suspend, so the
  // runtime reference must outlive the wait.
  const SearchCharge charge = co_await charge_search_points(runtime, requester.handle);
  if (charge.refused) {
    const std::string text = render_point_refusal(runtime, charge.credit);
    co_return refused_with(runtime, executor, requester, text, std::move(end));
  }
  count_activity(runtime, wire(MessageType::Search));
  // The clauses are moved out on the call, so this worker can be invoked only once. The summary
  // for the completion event is built from the original request, which the move leaves untouched.
  auto worker = [clauses = std::move(split.clauses)](ShareQueryJob job) mutable {
    return run_share_search_worker(std::move(job), std::move(clauses));
  };
  co_return spawn_share_query(runtime, executor, requester, std::move(worker), std::move(end),
                              completion_recorder(runtime, requester.handle, requester.summary.name,
                                                  summarize_search_terms(search->clauses)));
}

boost::asio::awaitable<FrameStreamReceiver>
start_search_or_browse(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                       ShareRequester requester, protocol::ShareMessage message) {
  LocalShareStart started =
      co_await start_local_share_query(runtime, std::move(executor), std::move(requester), std::move(message));
  co_return std::move(started.stream);
}

// Clauses of other kinds are skipped. For example, contains "blue", a clause of another kind, then
// excludes "live" gives "+blue -live"; with no filename clause the result is empty.
std::string summarize_search_terms(const std::vector<protocol::SearchClause>& clauses) {
  std::string summary;
  for (const protocol::SearchClause& clause : clauses) {
    const bool include = clause.kind == protocol::SearchClauseKind::FilenameContains;
    if (!include && clause.kind != protocol::SearchClauseKind::FilenameExcludes) {
      continue;
    }
    if (!summary.empty()) {
      summary += ' ';
    }
    summary += include ? '+' : '-';
    summary += clause.text;
  }
  return summary;
}

FrameStreamReceiver start_hash_find(const SessionRuntime& runtime,
                                    const boost::asio::any_io_executor& executor,
                                    const ShareRequester& requester, const ShareRoot& root) {
  // Built before the checks because each refusal below that answers at all needs it; the 0 is the
  // number of holders reported. If encoding fails, those refusals send an empty stream.
  std::optional<SharedBytes> end;
  if (auto frame =
          protocol::encode_frame(wire(MessageType::XkpHashLine), protocol::format_end_line(root, 0),
                                 runtime.max_payload)) {
    end.emplace(std::move(*frame));
  }
  if (!requester.summary.found()) {
    return FrameStream::finished(executor, {}); // the session is gone: nobody to answer
  }
  // The rate check stands last in this chain on purpose: evaluation stops at the first true
  // condition, so a find refused for another reason does not use up the window it shares with
  // searches.
  if (!runtime.shares || requester.summary.level_or_leech() == UserLevel::Leech ||
      login_consent_pending(runtime, requester.summary.name) || shares_paused(runtime) ||
      !search_rate_allows(runtime, requester.handle)) {
    return FrameStream::finished(executor, with_end_frame({}, std::move(end)));
  }
  auto worker = [root](ShareQueryJob job) { return run_xkp_hash_find_worker(std::move(job), root); };
  // The empty completion means a hash find leaves no event and adds nothing to the search or
  // browse result counters.
  return spawn_share_query(runtime, executor, requester, std::move(worker), std::move(end), {}).stream;
}

} // namespace kestrum
