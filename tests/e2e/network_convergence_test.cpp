// The network convergence test: the real `kestrum` run as a network (a line of
// three, a star of four) through a seeded random schedule of operations made the ways
// users and operators make them (the administration API as the page sends it, in-band '>'
// commands, OperServ and NickServ, logins), interleaved with partitions (a link disabled
// and enabled, a server stopped with SIGSTOP and continued, one killed with SIGKILL and
// started again, a link cut in the middle of its first sync). After the schedule every
// partition is undone and every server's state is read, through its API and through
// clients, until all agree (or a deadline passes): they must, and they must agree with
// docs/LINKING.md's rule where two changes met (the account changed last wins, whole).
//
// The short seed list runs in `make test`; `make convergence SEEDS=... OPS=...` runs any
// number (tests/README.md). A failing seed prints its schedule, what each step answered,
// and the first state that differs, by server.

#include <algorithm>
#include <array>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/network_convergence.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e::network_convergence {

using namespace std::chrono_literals;

void NetworkConvergence::run_seed(std::uint64_t seed, Topology topology, std::size_t operations, bool leave_out) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " " + topology_name(topology));
  log_.str("");
  sessions_.clear();
  chiefs_.clear();
  chief_in_.clear();
  points_.clear();
  transfers_.clear();
  unclean_counters_.clear();
  const bool multi_login = seed % 2 == 1;
  build_network(topology,
                runtime_settings_sql({{"maxSessions", "64"}, {"allowRegister", "json('true')"}}) +
                    no_reconnect_cooldown_sql() + no_chat_flood_sql() + points_enabled_sql() +
                    app_settings_row("multi_login", multi_login ? R"({"enabled":true})" : R"({"enabled":false})",
                                     true));
  register_chiefs();
  chiefs_.resize(size());
  views_.assign(size(), {});
  pending_.assign(links().size(), false);
  ASSERT_NO_FATAL_FAILURE(start_network());

  ScheduleShape shape;
  shape.servers = size();
  for (const NetworkLink& each : links()) {
    shape.links.emplace_back(each.from, each.to);
  }
  shape.operations = operations;
  shape.leave_out = leave_out;
  const std::vector<Op> schedule = make_schedule(seed, shape);
  SeedFigures figures;
  figures.seed = seed;
  figures.topology = topology;
  log_ << "seed " << seed << ", " << topology_name(topology) << ", multi-login "
       << (multi_login ? "on" : "off") << ", " << schedule.size() << " steps:\n";
  started_ = Clock::now();
  for (const Op& op : schedule) {
    note(describe(op));
    execute(op);
    drain_clients();
    ++(is_partition(op.kind) ? figures.partitions : figures.operations);
  }

  // The heal: each partition still open undone, one after the other (the servers
  // continued, the killed ones started, the links switched on), then every server read
  // until all agree.
  note("heal");
  std::vector<Op> closing;
  for (std::size_t i = 0; i < size(); ++i) {
    if (paused_[i]) {
      closing.push_back(Op{.kind = OpKind::Resume, .server = i, .link = 0, .name = {}, .channel = {}, .text = {}, .number = 0});
    }
  }
  for (std::size_t i = 0; i < size(); ++i) {
    if (killed_[i]) {
      closing.push_back(Op{.kind = OpKind::Restart, .server = i, .link = 0, .name = {}, .channel = {}, .text = {}, .number = 0});
    }
  }
  for (std::size_t i = 0; i < links().size(); ++i) {
    if (disabled_[i]) {
      closing.push_back(Op{.kind = OpKind::EnableLink, .server = links()[i].from, .link = i, .name = {}, .channel = {}, .text = {}, .number = 0});
    }
  }
  for (const Op& op : closing) {
    note(describe(op));
    execute(op);
  }
  const auto healed = Clock::now();
  const ::testing::AssertionResult links_up = heal();
  merge_components();
  chiefs_.clear();
  chiefs_.resize(size());
  EXPECT_TRUE(links_up) << log_.str();

  std::set<std::string> names;
  StateQuestions questions;
  for (const auto& [key, entry] : views_[0]) {
    if (key.starts_with("account ")) {
      const std::string name = key.substr(8);
      std::vector<std::string>& tried = questions.accounts[name];
      for (const std::string& value : [&] {
             std::set<std::string> values = entry.alternatives;
             values.insert(entry.value);
             return values;
           }()) {
        const auto fields = fields_from(value);
        if (fields.contains("pw") && fields.at("pw") != "-" &&
            std::ranges::find(tried, fields.at("pw")) == tried.end()) {
          tried.push_back(fields.at("pw"));
        }
      }
      // An account the model holds with its password unset is not tried: a login would claim it.
      if (entry.value.find("passwordUnset=true") != std::string::npos) {
        tried.clear();
      }
    }
    if (key.starts_with("channel ")) {
      questions.channels.insert(key.substr(8));
    }
  }
  for (const char* name : {"ann", "bea", "cid", "dot", "eve", "alice", "bob"}) {
    (void)questions.accounts[name];
  }
  std::vector<std::string> server_names;
  for (std::size_t i = 0; i < size(); ++i) {
    server_names.push_back(node(i).name);
  }
  std::vector<NetworkState> states;
  std::string difference;
  const auto deadline = Clock::now() + agreement_limit_;
  for (;;) {
    states.clear();
    for (std::size_t i = 0; i < size(); ++i) {
      states.push_back(read_state(i, questions));
    }
    // Server bans are not merged at a link-up (docs/LINKING.md): each server's own are
    // checked against what it was given below.
    std::vector<NetworkState> shared = states;
    for (NetworkState& state : shared) {
      std::erase_if(state, [](const auto& entry) { return entry.first.starts_with("ban "); });
    }
    difference = first_difference(server_names, shared);
    if (difference.empty()) {
      figures.agreed_after = std::chrono::duration<double>(Clock::now() - healed).count();
      break;
    }
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(difference.empty()) << log_.str() << "the first state that differs, by server:\n" << difference;

  // Where they agree, they must hold what the rule gives.
  if (difference.empty()) {
    std::string wrong;
    const NetworkState& state = states.front();
    for (const auto& [key, entry] : views_[0]) {
      if (key.starts_with("ban ")) {
        continue; // each server's own, below
      }
      std::set<std::string> allowed = entry.alternatives;
      allowed.insert(entry.value);
      const auto held = state.find(key);
      std::string held_line = held == state.end() ? "(none)" : held->second;
      if (key.starts_with("account ")) {
        const auto password = state.find("password " + key.substr(8));
        if (password != state.end()) {
          held_line += " " + password->second;
        }
      }
      const bool matches = std::ranges::any_of(allowed, [&](const std::string& value) {
        if (value == "(none)") {
          return held == state.end();
        }
        if (held == state.end()) {
          return false;
        }
        // A password is tried only on a name no one is online under (see read_state).
        const bool online = state.contains("online " + key.substr(key.find(' ') + 1));
        for (const auto& [field, wanted] : fields_from(value)) {
          const std::string word = field != "pw"                    ? field + "=" + wanted
                                   : wanted == "-" || online ? std::string()
                                                                    : wanted + ":logs-in";
          if (!word.empty() && held_line.find(word) == std::string::npos) {
            return false;
          }
        }
        return true;
      });
      if (!matches) {
        wrong += key + ": the servers hold " + held_line + "; the rule gives " + entry.value +
                 (entry.alternatives.empty() ? "" : " (or one of the values that met it)") + "\n";
      }
    }
    for (std::size_t i = 0; i < size(); ++i) {
      std::set<std::string> bans;
      for (const auto& [key, value] : states[i]) {
        if (key.starts_with("ban ")) {
          bans.insert(key);
        }
      }
      for (const auto& [key, entry] : views_[i]) {
        if (key.starts_with("ban ") && !entry.alternatives.contains("(any)")) {
          const bool wanted = entry.value == "banned";
          if (wanted != bans.contains(key)) {
            wrong += node(i).name + ": " + key + (wanted ? " missing" : " still there") + "\n";
          }
        }
        bans.erase(key);
      }
      for (const std::string& key : bans) {
        wrong += node(i).name + ": " + key + " that no step made\n";
      }
    }
    for (const auto& [name, balance] : points_) {
      const auto held = state.find("account " + name);
      if (!unclean_counters_.contains(name) && held != state.end() &&
          held->second.find("pointBalance=" + std::to_string(balance) + " ") == std::string::npos) {
        wrong += "points of " + name + ": the servers hold " + held->second + "; the last adjustment left " +
                 std::to_string(balance) + "\n";
      }
    }
    for (const auto& [name, sums] : transfers_) {
      const auto held = state.find("account " + name);
      const std::string expected = "transfer=" + std::to_string(sums.first) + "/" + std::to_string(sums.second);
      if (!unclean_counters_.contains(name) && held != state.end() && !state.contains("online " + name) &&
          held->second.find(expected) == std::string::npos) {
        wrong += "transfers of " + name + ": the servers hold " + held->second + "; the reports add up to " +
                 expected + "\n";
      }
    }
    std::string agreed;
    for (const auto& [key, value] : state) {
      agreed += "  " + key + ": " + value + "\n";
    }
    EXPECT_TRUE(wrong.empty()) << log_.str() << "the servers agree, but not with the rule:\n"
                               << wrong << "what they agree on:\n" << agreed;
  }
  if (testing::Test::HasFailure()) {
    for (std::size_t i = 0; i < size(); ++i) {
      std::cout << "---- " << node(i).name << "'s output\n" << all_output(i);
    }
  }
  sessions_.clear();
  chiefs_.clear();
  end_network();
  figures_.push_back(figures);
  std::cout << "convergence: seed " << seed << " " << topology_name(topology) << ": " << figures.operations
            << " operations, " << figures.partitions << " partitions, "
            << (figures.agreed_after < 0 ? std::string("never agreed")
                                         : "agreed " + std::to_string(figures.agreed_after) + " s after the heal")
            << std::endl;
}

namespace {

// The figures of a run: seeds, operations, partitions, and the seconds from the heal
// until every server agreed (median and worst).
void print_figures(const std::vector<SeedFigures>& figures) {
  std::size_t operations = 0;
  std::size_t partitions = 0;
  std::vector<double> seconds;
  std::size_t never = 0;
  for (const SeedFigures& each : figures) {
    operations += each.operations;
    partitions += each.partitions;
    if (each.agreed_after < 0) {
      ++never;
    } else {
      seconds.push_back(each.agreed_after);
    }
  }
  std::ranges::sort(seconds);
  std::cout << "convergence figures: " << figures.size() << " seeds, " << operations << " operations, "
            << partitions << " partitions";
  if (!seconds.empty()) {
    std::cout << "; agreed after the heal: median " << seconds[seconds.size() / 2] << " s, worst "
              << seconds.back() << " s";
  }
  if (never > 0) {
    std::cout << "; " << never << " seeds never agreed";
  }
  std::cout << std::endl;
}

} // namespace

// The short seed list of `make test`: one seed on each topology, the kinds that meet a
// fault not yet mended left out (kinds_left_out_of_short_list).
TEST_F(NetworkConvergence, ShortSeedListAgreesAfterTheHeal) {
  run_seed(11, Topology::Line, 20, true);
  run_seed(12, Topology::Star, 20, true);
  print_figures(figures_);
}

// `make convergence`: the seeds, operations and topologies the environment names
// (KESTRUM_CONVERGENCE_SEEDS, _OPS, _TOPOLOGIES, _LEAVE_OUT, and _LIMIT: the seconds the
// servers have to agree after the heal, 30 by default); skipped without them.
TEST_F(NetworkConvergence, SeedsOfTheEnvironmentAgreeAfterTheHeal) {
  const char* seeds = std::getenv("KESTRUM_CONVERGENCE_SEEDS");
  if (seeds == nullptr || *seeds == '\0') {
    GTEST_SKIP() << "KESTRUM_CONVERGENCE_SEEDS is not set (make convergence sets it)";
  }
  const char* ops = std::getenv("KESTRUM_CONVERGENCE_OPS");
  const char* topologies = std::getenv("KESTRUM_CONVERGENCE_TOPOLOGIES");
  const char* leave_out = std::getenv("KESTRUM_CONVERGENCE_LEAVE_OUT");
  const std::string which = topologies != nullptr && *topologies != '\0' ? topologies : "line,star";
  const std::size_t operations = ops != nullptr && *ops != '\0' ? std::stoul(ops) : 40;
  const bool leaving_out = leave_out != nullptr && std::string(leave_out) == "1";
  if (const char* limit = std::getenv("KESTRUM_CONVERGENCE_LIMIT"); limit != nullptr && *limit != '\0') {
    agreement_limit_ = std::chrono::seconds(std::stoul(limit));
  }
  for (const std::uint64_t seed : seeds_from(seeds)) {
    for (const Topology topology : {Topology::Line, Topology::Star}) {
      if (which.find(topology_name(topology)) != std::string::npos) {
        run_seed(seed, topology, operations, leaving_out);
      }
    }
  }
  print_figures(figures_);
}

} // namespace kestrum::e2e::network_convergence
