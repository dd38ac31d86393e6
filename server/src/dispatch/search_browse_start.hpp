#pragma once

// The start of a search (200) or browse (211) that the share request executor
// (share_request_executor.hpp) accepted: the checks the runtime answers itself, then the
// worker (shares/search/share_query_worker.hpp) that streams the results.
//
// start_search_or_browse, in order:
//   1. a search with no searchable word (split_search_conditions: NoWord or TooLarge):
//      the empty 202 alone;
//   2. a search while sharing and searching are paused: protocol text 271, then 202 (a
//      browse was answered by the executor already);
//   3. no share runtime: the end frame alone;
//   4. browse: the target (ASCII lower-cased) not online here: protocol text 206, then
//      213 with the nick as typed; a requester below Moderator whom a terminal of the
//      target ignores: 213 alone; otherwise the target is told, here and on linked servers
//      (browse_notice.hpp);
//   5. search: the query window (shares/search/query_rate_window.hpp) of the session,
//      under the runtime limit's searches per minute (0: no limit, nothing counted): over
//      the limit, the empty 202 alone; then the points charge (search_point_charge.hpp):
//      refused, protocol text 267 with the credit of a channel message, then 202;
//   then one search or browse is counted in the service's activity counters;
//   6. the worker is spawned in the share runtime's task group with a 64-frame reply
//      queue; its frames are forwarded to the returned stream as they come, and the
//      stream ends after the worker's own end frame. A requester that goes away closes
//      the stream, which stops the worker. Each finished search or browse records the
//      operation event "search.completed" (requester, terms, resultCount) or
//      "browse.completed" (requester, target, resultCount).
//
// start_hash_find starts the extension protocol's find of the holders of one root under
// the same query window; for a Leech, a user who still owes the login consent (who
// neither searches nor browses either), while sharing is paused, over the limit, or
// without shares, it answers "end <root> 0" alone; a session no longer registered gets
// nothing.
//
// Refusal texts take the requester's route (a 403 from "Server" in the channel the request
// was typed in, a 205 from the service it went to, else a 404) and are sent whatever the
// requester's error notices. They are built strictly for the requester; a text that
// cannot be encoded is left out and the end frame still goes. Runs on the event's task;
// the worker owns copies of everything it reads.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/shares/share.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_views.hpp"
#include "runtime/session_frame_stream.hpp"
#include "runtime/share_request_interceptor.hpp"
#include "shares/catalogue/share_identity.hpp"

namespace kestrum {

struct SessionRuntime;

// Who asks: the requesting session's summary (found), its encoding and where the
// request's texts answer.
struct ShareRequester {
  SessionHandle handle;
  SessionSummary summary;
  bool utf8 = false;
  ShareReplyRoute route{};
};

// The same, telling whether a worker was started (the interceptor's local part).
[[nodiscard]] boost::asio::awaitable<LocalShareStart>
start_local_share_query(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                        ShareRequester requester, protocol::ShareMessage message);

// The answer for the request (see the file comment).
[[nodiscard]] boost::asio::awaitable<FrameStreamReceiver>
start_search_or_browse(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                       ShareRequester requester, protocol::ShareMessage message);

[[nodiscard]] FrameStreamReceiver start_hash_find(const SessionRuntime& runtime,
                                                  const boost::asio::any_io_executor& executor,
                                                  const ShareRequester& requester,
                                                  const ShareRoot& root);

// The terms of a search as one text: each FILENAME CONTAINS text as "+" and the text, each
// EXCLUDES text as "-" and the text, joined by spaces.
[[nodiscard]] std::string summarize_search_terms(const std::vector<protocol::SearchClause>& clauses);

// Whether the search of `session` is within the runtime's searches per minute; counts it
// when a limit is set.
[[nodiscard]] bool search_rate_allows(const SessionRuntime& runtime, const SessionHandle& session);

// Frames `text` (UTF-8) as one notice on the requester's route (a 404 without one),
// strictly in the requester's encoding; none when it cannot be encoded or framed.
[[nodiscard]] std::vector<protocol::SharedBytes>
share_notice_frames(const SessionRuntime& runtime, const ShareRequester& requester,
                    std::string_view text);

// The empty 202, or 213 carrying `browse_nick` (UTF-8, written strictly; the raw bytes
// when they cannot be) for a browse.
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_result_end_frame(const SessionRuntime& runtime, std::uint16_t request_type,
                        std::string_view browse_nick, bool utf8);

} // namespace kestrum
