#include "linked_share_query/local_search_coordinator.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

// The search results (201) among the packed frames of `item`: the local worker queues
// its lines in batches.
std::uint64_t search_results_in(std::string_view item) {
  std::uint64_t results = 0;
  while (const auto frame = protocol::next_packed_frame(item)) {
    if (frame->message_type == protocol::wire(protocol::MessageType::SearchResult)) {
      ++results;
    }
  }
  return results;
}

class SteadySearchClock final : public SearchClock {
public:
  Clock::time_point now() const override { return Clock::now(); }
  boost::asio::awaitable<bool> wait(WakeBell& bell, Clock::time_point deadline) override {
    using namespace kestrum::race_operators;
    if (bell.take_pending()) {
      co_return true;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             deadline);
    auto sleep = [](std::shared_ptr<boost::asio::steady_timer> waiting) -> boost::asio::awaitable<void> {
      boost::system::error_code ignored;
      co_await waiting->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
    auto rung = co_await (bell.wait() || sleep(timer));
    co_return rung.index() == 0;
  }
};

class Coordinator {
public:
  explicit Coordinator(LocalSearchCoordination start) : s_(std::move(start)) {}

  boost::asio::awaitable<void> run() {
    const bool local_done = co_await run_local_phase();
    if (!local_done) {
      s_.client.finish();
      co_return;
    }
    if (s_.table->requester_left(s_.search.key, s_.search.sequence)) {
      (void)s_.table->remove(s_.search.key, s_.search.sequence);
      s_.client.finish();
      co_return;
    }
    const std::uint64_t budget =
        std::min(s_.search.result_limit > local_sent_ ? s_.search.result_limit - local_sent_ : 0,
                 s_.remote_limit);
    std::set<SearchPeer> peers;
    if (budget > 0) {
      peers = dispatch(budget);
    }
    if (!s_.table->mark_dispatched(s_.search.key, s_.search.sequence, peers, budget)) {
      cancel(peers);
      co_await finish_client();
      co_return;
    }
    if (!peers.empty()) {
      co_await run_remote_phase();
    }
    cancel(s_.table->remove(s_.search.key, s_.search.sequence));
    co_await finish_client();
  }

private:
  // False when the search ended during the local phase (the requester or its stream left).
  boost::asio::awaitable<bool> run_local_phase() {
    for (;;) {
      std::optional<protocol::SharedBytes> item = co_await s_.local.next();
      if (!item) {
        co_return true;
      }
      const std::uint64_t results = search_results_in(item->view());
      if (results == 0) {
        continue;
      }
      if (!requester_present()) {
        (void)s_.table->remove(s_.search.key, s_.search.sequence);
        co_return false;
      }
      const bool sent = co_await s_.client.send(std::move(*item));
      if (!sent) {
        (void)s_.table->remove(s_.search.key, s_.search.sequence);
        co_return false;
      }
      local_sent_ += results;
    }
  }

  [[nodiscard]] bool requester_present() const {
    if (!s_.table->contains(s_.search.key) || s_.table->requester_left(s_.search.key, s_.search.sequence)) {
      return false;
    }
    return !s_.registry || s_.registry->session_summary(s_.search.key.session).found();
  }

  std::set<SearchPeer> dispatch(std::uint64_t budget) {
    std::set<SearchPeer> peers;
    for (std::size_t i = 0; i < s_.contributors.size(); ++i) {
      SearchContributor& contributor = *s_.contributors[i];
      if (!contributor.reachable()) {
        continue;
      }
      ForwardedSearch forwarded = s_.search;
      forwarded.result_limit = budget;
      forwarded.contributor = i;
      for (const std::uint64_t peer : contributor.dispatch(forwarded)) {
        peers.emplace(i, peer);
      }
    }
    return peers;
  }

  void cancel(const std::set<SearchPeer>& peers) {
    std::map<std::size_t, std::vector<std::uint64_t>> by_contributor;
    for (const SearchPeer& peer : peers) {
      by_contributor[peer.first].push_back(peer.second);
    }
    for (const auto& [index, ids] : by_contributor) {
      ForwardedSearch forwarded = s_.search;
      forwarded.contributor = index;
      s_.contributors[index]->cancel(forwarded, ids);
    }
  }

  // Passes the peers' results on until every part has ended or the deadline.
  boost::asio::awaitable<void> run_remote_phase() {
    const SearchClock::Clock::time_point deadline = s_.clock->now() + kForwardedSearchDeadline;
    const bool watching = std::ranges::any_of(
        s_.contributors, [](const auto& contributor) { return contributor && contributor->watches_peers(); });
    for (;;) {
      if (s_.table->requester_left(s_.search.key, s_.search.sequence)) {
        co_return;
      }
      const bool open = co_await pass_results();
      if (!open) {
        co_return;
      }
      if (s_.table->all_parts_ended(s_.search.key, s_.search.sequence) ||
          !s_.table->contains(s_.search.key)) {
        co_return;
      }
      const SearchClock::Clock::time_point now = s_.clock->now();
      const SearchClock::Clock::time_point wake =
          watching ? std::min(deadline, now + kPeerWatchInterval) : deadline;
      const bool rung = co_await s_.clock->wait(*s_.bell, wake);
      if (!rung && wake < deadline) {
        end_lost_peers();
        continue;
      }
      if (!rung) {
        // Results pushed just before the deadline still go.
        (void)co_await pass_results();
        co_return;
      }
    }
  }

  // The parts of peers that went away without an answer end here.
  void end_lost_peers() {
    std::map<std::size_t, std::vector<std::uint64_t>> owing;
    for (const SearchPeer& peer : s_.table->outstanding(s_.search.key, s_.search.sequence)) {
      owing[peer.first].push_back(peer.second);
    }
    for (const auto& [index, ids] : owing) {
      if (index >= s_.contributors.size() || !s_.contributors[index]->watches_peers()) {
        continue;
      }
      for (const std::uint64_t gone : s_.contributors[index]->lost(ids)) {
        s_.table->end_peer(s_.search.key, s_.search.sequence, {index, gone});
      }
    }
  }

  // The peers' waiting results to the client; false when its stream closed.
  boost::asio::awaitable<bool> pass_results() {
    for (protocol::SharedBytes& frame : s_.table->take_results(s_.search.key, s_.search.sequence)) {
      const bool sent = co_await s_.client.send(std::move(frame));
      if (!sent) {
        co_return false;
      }
    }
    co_return true;
  }

  boost::asio::awaitable<void> finish_client() {
    auto end = protocol::encode_frame(protocol::wire(protocol::MessageType::SearchEnd),
                                      std::string_view{}, s_.max_payload);
    if (end) {
      (void)co_await s_.client.send(std::move(*end));
    }
    co_await s_.client.end();
  }

  LocalSearchCoordination s_;
  std::uint64_t local_sent_ = 0;
};

boost::asio::awaitable<void> coordinate(std::shared_ptr<Coordinator> coordinator) {
  co_await coordinator->run();
}

} // namespace

std::shared_ptr<SearchClock> make_steady_search_clock() { return std::make_shared<SteadySearchClock>(); }

boost::asio::awaitable<void> run_local_search_coordinator(LocalSearchCoordination start) {
  auto coordinator = std::make_shared<Coordinator>(std::move(start));
  co_await coordinate(std::move(coordinator));
}

} // namespace kestrum
