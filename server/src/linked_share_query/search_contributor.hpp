#pragma once

// A search contributor: one way a local client's search reaches beyond this server (the
// linked servers, the guild peers). The coordinator (local_search_coordinator.hpp)
// dispatches the search to each contributor once its local part has ended; the peers a
// contributor names owe the search their answer, which they give through the
// PendingSearchTable under the SearchPeer {contributor index, peer id}: results with
// `push_result`, the end of their part with `end_peer`. At the search's deadline the
// coordinator cancels what is still open.
//
// NoLinkContributor stands in while neither server links nor the guild take searches:
// nothing is reachable, so searches stay local.
//
// Implementations are thread-safe; `dispatch` and `cancel` never wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linked_share_query/pending_search_table.hpp"

namespace kestrum {

struct ForwardedSearch {
  PendingSearchKey key;
  std::uint64_t sequence = 0;
  std::string requester;       // the nick as the client gave it
  std::string query;           // the search as received (UTF-8)
  std::uint64_t result_limit = 0; // what remote parts may still send
  std::size_t contributor = 0; // this contributor's index in the coordinator's list
  bool utf8 = true;            // the requester's text encoding (false: CP932)
};

class SearchContributor {
public:
  virtual ~SearchContributor() = default;
  // Whether any link or peer could take a search now.
  [[nodiscard]] virtual bool reachable() const = 0;
  // Sends the search out; the ids of the peers that now owe an answer.
  [[nodiscard]] virtual std::vector<std::uint64_t> dispatch(const ForwardedSearch& search) = 0;
  // Stops the requests still open with `peers`.
  virtual void cancel(const ForwardedSearch& search, const std::vector<std::uint64_t>& peers) = 0;
  // A contributor whose peers can go away without ending their part (a link that drops)
  // is asked every kPeerWatchInterval which of the peers still owing are gone; the
  // coordinator ends their parts.
  [[nodiscard]] virtual bool watches_peers() const { return false; }
  [[nodiscard]] virtual std::vector<std::uint64_t> lost(const std::vector<std::uint64_t>& /*peers*/) const {
    return {};
  }
};

inline constexpr std::chrono::seconds kPeerWatchInterval{1};

class NoLinkContributor final : public SearchContributor {
public:
  [[nodiscard]] bool reachable() const override { return false; }
  [[nodiscard]] std::vector<std::uint64_t> dispatch(const ForwardedSearch&) override { return {}; }
  void cancel(const ForwardedSearch&, const std::vector<std::uint64_t>&) override {}
};

} // namespace kestrum
