#pragma once

// The searches of local clients that other servers or guild peers are answering too.
//
// One entry per requester (PendingSearchKey: the requester's nick ASCII lower-cased and
// its session handle); a second search of the same requester while one is pending is
// refused by `insert`. Each entry carries the sequence of the search that owns it (from
// `next_sequence`); every update names that sequence, so an older task never touches a
// newer search of the same requester.
//
// Remote answers: a contributor's peer pushes results (`push_result`: kept in order
// for the search's coordinator while the entry is open, the peer still owes an answer
// and the remote results stay below the entry's result limit) and then ends its part
// (`end_peer`). The coordinator sets the entry's peers and limit when it dispatches
// (`mark_dispatched`), takes the waiting results (`take_results`) and learns that every
// part has ended (`all_parts_ended`); each push and each end rings the coordinator's
// wake-up. `remove` takes the entry away (its sequence must match) and answers the peers
// that still owed an answer.
//
// A requester whose terminal logs out ends its search at once (`end_requester`): the
// results waiting are dropped, nothing more is taken, and the coordinator, woken, stops
// passing results on, removes the entry and cancels the peers that still owed.
//
// A peer's answers name only the requester's nick, so its results and its end are
// matched by nick: `awaiting` lists the open searches of a nick that still await the
// peer (each with the requester's text encoding, for re-encoding the results), and
// `end_peer_of_nick` ends the peer's part of the first one of them.
//
// Thread-safe: one mutex, held only for a lookup and an update (never across a wait or a
// call into a contributor).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct PendingSearchKey {
  std::string nick_key; // ASCII lower-cased
  SessionHandle session;

  friend bool operator==(const PendingSearchKey&, const PendingSearchKey&) = default;
};

struct PendingSearchKeyHash {
  std::size_t operator()(const PendingSearchKey& key) const noexcept;
};

// One peer that owes a search its answer: the contributor (by its index in the
// coordinator's list) and the contributor's own id of the peer.
using SearchPeer = std::pair<std::size_t, std::uint64_t>;

class PendingSearchTable {
public:
  static constexpr std::size_t kEarlyResults = 1000;

  [[nodiscard]] std::uint64_t next_sequence();

  // Inserts the entry of a new search; false when the requester has one pending.
  // `wake` is rung at every push and end (it must not block).
  // `utf8`: the requester's text encoding (false: CP932).
  [[nodiscard]] bool insert(const PendingSearchKey& key, std::uint64_t sequence,
                            std::function<void()> wake, bool utf8 = true);
  [[nodiscard]] bool contains(const PendingSearchKey& key) const;

  // Records the peers that now owe an answer and the remote result limit; false when the
  // entry is gone or another search's.
  bool mark_dispatched(const PendingSearchKey& key, std::uint64_t sequence,
                       std::set<SearchPeer> peers, std::uint64_t result_limit);
  // Keeps a result of `peer` for the coordinator; false when it is not taken. Before the
  // dispatch is recorded, results and ends are held for it (at most kEarlyResults
  // results), so a peer that answers at once is not lost.
  bool push_result(const PendingSearchKey& key, std::uint64_t sequence, const SearchPeer& peer,
                   protocol::SharedBytes frame);
  // `peer` has no more to send.
  void end_peer(const PendingSearchKey& key, std::uint64_t sequence, const SearchPeer& peer);

  struct Match {
    PendingSearchKey key;
    std::uint64_t sequence = 0;
    bool utf8 = true;
  };
  // The searches of `nick_key` (lower-cased) that are dispatched and still await `peer`.
  [[nodiscard]] std::vector<Match> awaiting(std::string_view nick_key, const SearchPeer& peer) const;
  // Ends `peer`'s part of the first search of `nick_key` that awaits it; that search's
  // key and sequence, none when no search awaits the peer.
  std::optional<Match> end_peer_of_nick(std::string_view nick_key, const SearchPeer& peer);
  // The peers that still owe the search an answer.
  [[nodiscard]] std::set<SearchPeer> outstanding(const PendingSearchKey& key,
                                                 std::uint64_t sequence) const;

  // The results waiting, oldest first (none when the entry is gone).
  [[nodiscard]] std::vector<protocol::SharedBytes> take_results(const PendingSearchKey& key,
                                                                std::uint64_t sequence);
  // Dispatched, and no peer owes an answer any more.
  [[nodiscard]] bool all_parts_ended(const PendingSearchKey& key, std::uint64_t sequence) const;
  // The requester's terminal has gone: drops the waiting results, refuses further ones
  // and wakes the coordinator. False when the requester has no search pending.
  bool end_requester(const PendingSearchKey& key);
  // True once `end_requester` ended this search.
  [[nodiscard]] bool requester_left(const PendingSearchKey& key, std::uint64_t sequence) const;
  // Removes the entry when it carries `sequence`; answers the peers that still owed.
  std::set<SearchPeer> remove(const PendingSearchKey& key, std::uint64_t sequence);

private:
  struct Entry {
    std::uint64_t sequence = 0;
    std::function<void()> wake;
    std::deque<protocol::SharedBytes> results;
    std::set<SearchPeer> outstanding;
    std::uint64_t results_sent = 0;
    std::uint64_t result_limit = 0;
    // Answers of peers that came before the dispatch was recorded (a peer may answer
    // while the dispatch is still going out); taken over by `mark_dispatched`.
    std::vector<std::pair<SearchPeer, protocol::SharedBytes>> early_results;
    std::set<SearchPeer> ended_early;
    bool dispatched = false;
    bool requester_left = false;
    bool utf8 = true;
  };
  Entry* find(const PendingSearchKey& key, std::uint64_t sequence);

  mutable std::mutex mutex_;
  std::unordered_map<PendingSearchKey, Entry, PendingSearchKeyHash> entries_;
  std::uint64_t sequence_ = 0;
};

} // namespace kestrum
