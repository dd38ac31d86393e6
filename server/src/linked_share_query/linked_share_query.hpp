#pragma once

// LinkedShareQuery: the runtime's share request interceptor
// (runtime/share_request_interceptor.hpp) that takes the searches other servers or guild
// peers are to answer too (run_share_query).
//
// A browse is offered to the browse forwarder (link_browse_forwarder.hpp) when there is
// one: a target behind a link gets its browse there; any other browse is left to the
// plain start. A search is taken only when it is not LOCAL_ONLY and a contributor is
// reachable; everything else is left to the plain start. A taken search:
//   - of a requester (nick ASCII lower-cased, session handle) who has one pending is
//     answered with protocol text 283 ("search failed: too many pending searches") on the
//     request's route (a 404 without one) in the requester's encoding, then the empty 202;
//   - otherwise starts the local part; when that answered without starting a worker
//     (a refusal, or the end frame alone), or while remote search is switched off, its
//     answer is the search's answer;
//   - otherwise the search is registered in the pending-search table and its coordinator
//     (local_search_coordinator.hpp) runs as a task of the spawner, with the client's
//     result limit (MAX_RESULTS, else the runtime's default results), the most results
//     the other servers may add (the runtime's remote search limit) and a fresh answer
//     stream of 64 frames, which is the search's answer.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "linked_share_query/link_browse_forwarder.hpp"
#include "linked_share_query/local_search_coordinator.hpp"
#include "linked_share_query/pending_search_table.hpp"
#include "linked_share_query/search_contributor.hpp"
#include "runtime/share_request_interceptor.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

class SessionRegistry;

// Starts a task (false when it could not be started: the task is dropped unrun).
using SearchTaskSpawner = std::function<bool(
    std::string_view name, std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>)>;

// What a taken search reads of the runtime limits when it starts.
struct ForwardedSearchLimits {
  std::uint64_t default_results = 0; // the results a search gets without MAX_RESULTS
  std::uint64_t remote_results = 0;  // the most results other servers may add to one
  bool remote_search = true;         // clear: searches are not sent to other servers
};

struct LinkedShareQueryParts {
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::vector<std::shared_ptr<SearchContributor>> contributors;
  std::shared_ptr<LinkBrowseForwarder> browses; // null: browses stay local
  std::shared_ptr<const SessionRegistry> registry;
  std::shared_ptr<SearchClock> clock;
  SearchTaskSpawner spawn;
  ProtocolLanguage language = ProtocolLanguage::English;
  std::size_t max_payload = 0;
  std::function<ForwardedSearchLimits()> limits; // null: every limit 0
};

class LinkedShareQuery final : public ShareRequestInterceptor {
public:
  explicit LinkedShareQuery(LinkedShareQueryParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] boost::asio::awaitable<InterceptedShareAnswer>
  intercept(InterceptedShareRequest request) const override;

  [[nodiscard]] const std::shared_ptr<PendingSearchTable>& table() const noexcept { return parts_.table; }

private:
  LinkedShareQueryParts parts_;
};

} // namespace kestrum
