#pragma once

// The network convergence test's runner (network_convergence_test.cpp): it carries out a
// schedule's steps on a network (network_convergence_steps.cpp) through the clients and
// administration calls users and operators use, and keeps a model of what each server
// must hold once the network is whole again, by the rules of docs/LINKING.md.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/network_fixture.hpp"
#include "e2e/network_schedule.hpp"
#include "e2e/open_nap_client.hpp"

namespace kestrum::e2e::network_convergence {

using Clock = std::chrono::steady_clock;

// What one seed ran and how long the network took to agree.
struct SeedFigures {
  std::uint64_t seed = 0;
  Topology topology = Topology::Line;
  std::size_t operations = 0;
  std::size_t partitions = 0;
  double agreed_after = -1; // seconds from the heal; -1: never
};

// One value of the model: what a key holds on a server after the last write it has seen,
// when that write was made (seconds from the schedule's start), and the other values the
// rule may have chosen where two writes met within a second of each other.
struct Entry {
  std::string value; // "(none)" for a key the server must not hold
  double at = 0;
  std::set<std::string> alternatives;
};

class NetworkConvergence : public NetworkTest {
protected:
  // Runs `seed` on `topology` with `operations` operations; adds its figures.
  void run_seed(std::uint64_t seed, Topology topology, std::size_t operations, bool leave_out);

  std::vector<SeedFigures> figures_;
  // How long the servers are read after the heal before a difference fails the seed.
  std::chrono::seconds agreement_limit_{30};

private:
  // --- the run of one seed
  void execute(const Op& op);
  void note(const std::string& line) { log_ << "  " << seconds_now() << "s " << line << "\n"; }
  [[nodiscard]] double seconds_now() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }
  std::string check_answer(const std::string& answer) { return answer.substr(0, answer.find("\r\n")).substr(9); }

  // Clients.
  Client* chief(std::size_t server);
  Client* session(std::size_t server, const std::string& name, bool registered);
  void drop_sessions_of(std::size_t server);
  void drain_clients();
  void in_band(std::size_t server, const std::string& line);

  // The model.
  void write(std::size_t server, const std::string& key, const std::string& value);
  [[nodiscard]] const Entry* view(std::size_t server, const std::string& key) const;
  // The servers that reach each other now, each group once; `without` leaves a link out.
  [[nodiscard]] std::vector<std::vector<std::size_t>> components(std::optional<std::size_t> without = {}) const;
  // The link-up of `link` as docs/LINKING.md rules it, when it joins two groups.
  void merge_over(std::size_t link);
  // Every link, one after the other.
  void merge_components();
  // The account fields of the model at `server` as words, or none.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> account(std::size_t server,
                                                                          const std::string& name) const;
  void write_account(std::size_t server, const std::string& name, const std::map<std::string, std::string>& fields);
  [[nodiscard]] bool all_linked_now() const;
  void wait_link_up(std::size_t link);
  void wait_link_down(std::size_t link);

  std::ostringstream log_;
  Clock::time_point started_;
  std::vector<std::map<std::string, Entry>> views_;
  // Links of a restarted server that the model has not yet taken as up.
  std::vector<bool> pending_;
  std::map<std::pair<std::size_t, std::string>, std::unique_ptr<Client>> sessions_;
  std::vector<std::unique_ptr<Client>> chiefs_;
  std::map<std::pair<std::size_t, std::string>, bool> chief_in_;
  // The balance the last points adjustment answered and the transfer reports per account,
  // and the accounts whose figures the model cannot tell (a change made while apart, the
  // account removed or made on two sides).
  std::map<std::string, int> points_;
  std::map<std::string, std::pair<int, int>> transfers_;
  std::set<std::string> unclean_counters_;
  int imports_ = 0;
};

// Fields as "key=value" words, and back.
std::string words_of(const std::map<std::string, std::string>& fields);
std::map<std::string, std::string> fields_from(const std::string& line);

} // namespace kestrum::e2e::network_convergence
