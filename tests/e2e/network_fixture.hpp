#pragma once

// A network of real `kestrum serve` processes for the convergence test: a
// line of three (a dials b, b dials c) or a star of four (b, c and d dial the hub a), with
// the partitions the test puts it through (a link disabled and enabled through the
// administration API as the page does, a server stopped with SIGSTOP and continued, one
// killed with SIGKILL and started again, a link dropped while its first sync runs), and a
// reader of each server's state through its API and through clients.
//
// A state is a sorted map from a key ("account ann", "channel #room", "members #room",
// ...) to a line of its fields, so that two servers' states compare as text and the first
// key where they differ is the readable diff a failing seed prints.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"

namespace kestrum::e2e {

enum class Topology { Line, Star };

// "line" or "star".
std::string topology_name(Topology topology);

// One link of the network: `from` dials `to` (indexes into the network's servers).
struct NetworkLink {
  std::size_t from = 0;
  std::size_t to = 0;
};

// One server's state as the convergence test reads it: key -> fields.
using NetworkState = std::map<std::string, std::string>;

// The first key at which the states differ (one of them may lack it), each server's value
// for it on a line of its own, then the other keys that differ; empty when every state is
// the same.
std::string first_difference(const std::vector<std::string>& servers, const std::vector<NetworkState>& states);

// What the reader asks about beyond what the API lists: the names whose whois it asks and
// the passwords it tries for each (whether each logs in), and the channels whose members
// and bans it reads.
struct StateQuestions {
  std::map<std::string, std::vector<std::string>> accounts;
  std::set<std::string> channels;
};

// The seeds a list of the environment names: "1-20", "3,7,9" or both ("1-5,9").
std::vector<std::uint64_t> seeds_from(const std::string& text);

// The members of `channel` as `client` (a member) is told them: what came before is
// dropped, then the 825 lines of the channel until the list's end (830); notices that come
// in between (a join, a part) are passed over. Sorted; none when the list does not end
// within five seconds.
std::vector<std::string> listed_members(Client& client, const std::string& channel);

class NetworkTest : public LinkedServersTest {
protected:
  // Adds the servers and links of `topology`, each server seeded with `seed_sql` (run on
  // every database before the first start, the same on all); not started.
  void build_network(Topology topology, const std::string& seed_sql);
  // Registers an Elite "chief<letter>" of every server (password "e2e-secret") on every
  // server's database, the same account everywhere; before the first start.
  void register_chiefs();
  // Starts every server (the dialled ones first) and waits until every link is up.
  void start_network();
  // Stops every server that runs (SIGINT, or SIGKILL for one that is stopped with
  // SIGSTOP), checking nothing: the next seed builds a network anew.
  void end_network();

  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] LinkedServer& node(std::size_t index) { return *nodes_.at(index); }
  [[nodiscard]] const std::vector<NetworkLink>& links() const { return links_; }
  // Whether the server runs and takes requests (not stopped with SIGSTOP, not killed).
  [[nodiscard]] bool serving(std::size_t index) const;
  // Its administration port in its current run.
  unsigned short admin_port(std::size_t index);
  // One administration call to server `index`, as the page on its address sends it; the
  // whole answer (status line first).
  std::string api(std::size_t index, const std::string& method, const std::string& path,
                  const std::string& body = "");
  // The registered account `name`'s id on server `index` ("" when it has none).
  std::string account_id(std::size_t index, const std::string& name);

  // Partitions.
  // The link's entry on its dialling side switched off or on through the API (PUT of the
  // row, as the page's switch sends it).
  bool set_link_enabled(std::size_t link, bool enabled);
  // Enables a disabled link and cuts it (disables it again) as soon as its dialling side
  // writes the peer's dialect line, before the first syncs are through; then enables it
  // for good. Answers whether the cut came before the link was up.
  bool drop_in_first_sync(std::size_t link);
  void pause(std::size_t index);  // SIGSTOP
  void resume(std::size_t index); // SIGCONT
  void kill_hard(std::size_t index); // SIGKILL, collected
  void restart(std::size_t index);   // after kill_hard

  // Every partition undone: links enabled, stopped servers continued, killed servers
  // started; then waits (up to `limit`) until every link is up on both sides. False, with
  // the link states, when one is not.
  ::testing::AssertionResult heal(std::chrono::seconds limit = std::chrono::seconds(60));
  // Whether every link is up, as both of its servers' lists say.
  bool every_link_up(std::string* why = nullptr);

  // The users online that server `index`'s API lists: "online <name>" -> the servers
  // each is on, his level, muzzle and cloak.
  NetworkState online_users(std::size_t index);
  // Server `index`'s state: its registered accounts, online users, channels, bans and
  // link states through its API, and through clients the whois and password of each of
  // `questions.accounts` and the members of each of `questions.channels`.
  NetworkState read_state(std::size_t index, const StateQuestions& questions);

  // What each server wrote, earlier runs (before a kill) included.
  std::string all_output(std::size_t index);

  std::vector<LinkedServer*> nodes_;
  std::vector<NetworkLink> links_;
  std::vector<bool> paused_;
  std::vector<bool> killed_;
  std::vector<bool> disabled_;
  std::vector<std::string> earlier_runs_;
  // One observer client per server (logged in on first use, as "obs" and the server's
  // letter), which reads whois answers and joins channels to read their members.
  std::vector<std::unique_ptr<Client>> observers_;
};

} // namespace kestrum::e2e
