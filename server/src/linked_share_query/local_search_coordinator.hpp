#pragma once

// The coordinator of one local client's search that other servers or guild peers answer
// too. It owns the client's answer stream and sends exactly one empty 202, last.
//
// Local phase: each item of the local search (its frames as the worker packed them) that
// holds a result frame (201) goes to the client while the requester's session is still
// registered and its entry is still this search's; the worker's own end frame and other
// items are dropped. Every result frame of an item counts toward the local results (the
// worker batches its lines). A requester who left, or a client stream that closed, ends
// the search at once: the entry is removed and nothing is dispatched. A requester who
// logged out (PendingSearchTable::end_requester) ends it in either phase: after the
// remote phase's wake-up the entry is removed and the peers still open are cancelled.
// Dispatch: with fewer local results than the result limit and a reachable contributor,
// the search goes to every contributor with the rest of the limit as its budget, at most
// the remote limit (the operator's cap on what other servers add to one search);
// otherwise (or when no peer took it) the 202 follows the local results at once.
// Remote phase: until every peer has ended its part, or the fixed deadline of 90 seconds
// after the dispatch, the results the peers push are passed on in order; then the 202
// is sent, the entry removed, and the peers still open are cancelled.
//
// The deadline is fixed, not a setting: nothing configures how long a search waits, and
// 90 seconds outlasts the 60 seconds within which every answering server ends its part
// (kAnsweredSearchDeadline, linked_commands/link_search_desk.hpp), so a server's end
// normally arrives before it, even from servers a few links away.
//
// The clock is a seam (SearchClock) so that the deadline runs under a test's clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"
#include "linked_share_query/pending_search_table.hpp"
#include "linked_share_query/search_contributor.hpp"
#include "runtime/session_frame_stream.hpp"

namespace kestrum {

class SessionRegistry;

inline constexpr std::chrono::seconds kForwardedSearchDeadline{90};

class SearchClock {
public:
  using Clock = std::chrono::steady_clock;
  virtual ~SearchClock() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // Waits for a ring of `bell` (true) or the deadline (false).
  [[nodiscard]] virtual boost::asio::awaitable<bool> wait(WakeBell& bell, Clock::time_point deadline) = 0;
};

// The steady clock and a timer.
[[nodiscard]] std::shared_ptr<SearchClock> make_steady_search_clock();

struct LocalSearchCoordination {
  std::shared_ptr<PendingSearchTable> table;
  ForwardedSearch search; // key, sequence, requester, query; result_limit: the client's
  FrameStreamReceiver local;
  FrameStreamSender client;
  std::shared_ptr<const SessionRegistry> registry; // null: the session is not checked
  std::vector<std::shared_ptr<SearchContributor>> contributors;
  std::shared_ptr<WakeBell> bell; // the entry's wake-up
  std::shared_ptr<SearchClock> clock;
  std::size_t max_payload = 0;
  std::uint64_t remote_limit = std::numeric_limits<std::uint64_t>::max();
};

[[nodiscard]] boost::asio::awaitable<void> run_local_search_coordinator(LocalSearchCoordination start);

} // namespace kestrum
