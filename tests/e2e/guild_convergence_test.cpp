// A guild pair beside the linked networks: north and south are not one network (each keeps
// its own accounts), but they share who is online and the members of their public
// channels. A seeded schedule of logins, logouts, joins and parts on both servers runs
// through partitions (a server stopped with SIGSTOP and continued, north killed with
// SIGKILL and started again, the peer's entry switched off and on through the API as the
// page does); once every partition is undone both servers must show the same users online
// and the same members in every shared channel, those the schedule left there, and south
// must still not know north's accounts. A channel is shared while it exists on both sides
// (a peer's join reaches a server that holds the channel, and one made later learns only
// the joins after it), so the shared channels are registered on both.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/network_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace guild_convergence_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPairKey = "the pair shares this 32-byte key";
constexpr std::array<const char*, 2> kChannels = {"#g1", "#g2"};

// A name as the other server shows it, without the "(server)" a guild peer's user may
// carry where the bare name is taken.
std::string bare(const std::string& name) { return name.substr(0, name.find('(')); }

class GuildPairConvergence : public GuildPairTest {
protected:
  // Runs `steps` steps of `seed`; returns the seconds from the heal until both agreed (-1:
  // never).
  double run_seed(std::uint64_t seed, std::size_t steps);

private:
  Server& server(int side) { return side == 0 ? north_ : south_; }
  std::string api(int side, const std::string& method, const std::string& path, const std::string& body = "") {
    return admin_call(listening_port(server(side).process->err_so_far()), method, path, "", body);
  }
  // The observer of `side` (logged in and in every shared channel), made anew after a kill.
  Client* observer(int side);
  // Who is online and who is in each shared channel, as `side`'s observer sees it.
  std::map<std::string, std::string> read(int side, const std::set<std::string>& names);
  void note(const std::string& line) {
    log_ << "  " << std::chrono::duration<double>(Clock::now() - started_).count() << "s " << line << "\n";
  }
  bool set_peer_enabled(bool enabled);

  std::ostringstream log_;
  Clock::time_point started_;
  std::unique_ptr<Client> observers_[2];
  bool paused_[2] = {false, false};
};

Client* GuildPairConvergence::observer(int side) {
  std::unique_ptr<Client>& client = observers_[side];
  if (!client) {
    client = std::make_unique<Client>(server(side).port);
    if (login_answer(*client, side == 0 ? "watchn" : "watchs", "x") != 3) {
      client.reset();
      return nullptr;
    }
    for (const char* channel : kChannels) {
      client->send(frame_bytes(400, channel));
      (void)client->until_quiet(200ms);
    }
  }
  return client.get();
}

std::map<std::string, std::string> GuildPairConvergence::read(int side, const std::set<std::string>& names) {
  std::map<std::string, std::string> state;
  Client* watcher = observer(side);
  if (watcher == nullptr) {
    state["observer"] = "cannot log in";
    return state;
  }
  for (const std::string& name : names) {
    state["online " + name] = whois(*watcher, name) ? "online" : "offline";
  }
  for (const char* channel : kChannels) {
    std::vector<std::string> members;
    for (const std::string& member : listed_members(*watcher, channel)) {
      members.push_back(bare(member));
    }
    std::ranges::sort(members);
    std::string line;
    for (const std::string& member : members) {
      line += (line.empty() ? "" : " ") + member;
    }
    state[std::string("members ") + channel] = line;
  }
  return state;
}

bool GuildPairConvergence::set_peer_enabled(bool enabled) {
  const std::string answer =
      api(0, "PUT", "/api/v1/admin/guild-peers",
          R"({"hostname":"south.example","port":)" + std::to_string(south_.port) +
              R"(,"connectHost":"127.0.0.1","enabled":)" + (enabled ? "true" : "false") +
              R"(,"autoReconnect":true,"comment":""})");
  note("  PUT guild-peers enabled=" + std::string(enabled ? "true" : "false") + " -> " +
       answer.substr(0, answer.find("\r\n")));
  if (enabled) {
    const std::string dialled = api(0, "POST", "/api/v1/admin/guild-peers/connect", R"({"hostname":"south.example"})");
    note("  POST guild-peers/connect -> " + dialled.substr(0, dialled.find("\r\n")));
  }
  return answer.starts_with("HTTP/1.1 200 ");
}

double GuildPairConvergence::run_seed(std::uint64_t seed, std::size_t steps) {
  SCOPED_TRACE("guild seed " + std::to_string(seed));
  log_.str("");
  both_servers_sql_ = "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" + no_reconnect_cooldown_sql();
  start_connected_pair("guild-convergence-" + std::to_string(seed), kPairKey);
  if (testing::Test::HasFailure()) {
    return -1;
  }
  // The shared channels are registered on both sides, so each holds them whenever the
  // other's members are announced, also after a restart.
  for (int side : {0, 1}) {
    for (const char* channel : kChannels) {
      const std::string registered =
          api(side, "POST", "/api/v1/admin/channels/registered",
              std::string(R"({"name":")") + channel + R"(","topic":"shared","private":false,"minLevel":"leech"})");
      EXPECT_TRUE(registered.starts_with("HTTP/1.1 201 ")) << registered;
    }
  }
  for (int side : {0, 1}) {
    if (observer(side) == nullptr) {
      ADD_FAILURE() << "no observer logs in:\n" << server(side).process->err_so_far();
      return -1;
    }
  }
  // Not one network: an account made on north stays north's.
  std::string made;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    made = api(0, "POST", "/api/v1/admin/users/registered", R"({"username":"nora","password":"norapw1","level":1})");
    if (made.starts_with("HTTP/1.1 201 ")) {
      break;
    }
  }
  EXPECT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;

  std::mt19937_64 random(seed);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // Each user logs in on its own server: n0..n2 on north, s0..s2 on south.
  std::map<std::string, std::unique_ptr<Client>> online;
  std::map<std::string, std::set<std::string>> joined;
  bool peer_off = false;
  bool north_killed = false;
  std::size_t partitions = 0;
  log_ << "guild seed " << seed << ", " << steps << " steps:\n";
  started_ = Clock::now();
  for (std::size_t step = 0; step < steps; ++step) {
    const int side = static_cast<int>(below(2));
    const std::string name = std::string(side == 0 ? "n" : "s") + std::to_string(below(3));
    const std::string channel = kChannels[below(kChannels.size())];
    const std::size_t kind = below(10);
    const bool serves = !paused_[side] && !(side == 0 && north_killed);
    if (kind < 2) { // a partition begins or ends
      ++partitions;
      const std::size_t which = below(3);
      if (paused_[0] || paused_[1]) {
        const int held = paused_[0] ? 0 : 1;
        note(std::string("continue ") + (held == 0 ? "north" : "south"));
        server(held).process->signal(SIGCONT);
        paused_[held] = false;
      } else if (north_killed) {
        note("start north again");
        if (!launch(north_)) {
          ADD_FAILURE() << log_.str();
          return -1;
        }
        north_killed = false;
      } else if (peer_off) {
        note("switch the peer on");
        set_peer_enabled(true);
        peer_off = false;
      } else if (which == 0) {
        note(std::string("stop ") + (side == 0 ? "north" : "south") + " (SIGSTOP)");
        server(side).process->signal(SIGSTOP);
        paused_[side] = true;
      } else if (which == 1) {
        note("kill north (SIGKILL)");
        north_.process->signal(SIGKILL);
        (void)north_.process->wait();
        north_.process.reset();
        north_killed = true;
        observers_[0].reset();
        std::erase_if(online, [](const auto& entry) { return entry.first.starts_with("n"); });
        std::erase_if(joined, [](const auto& entry) { return entry.first.starts_with("n"); });
      } else {
        note("switch the peer off");
        set_peer_enabled(false);
        peer_off = true;
      }
      continue;
    }
    if (!serves) {
      continue;
    }
    if (kind < 5) {
      note("login " + name);
      if (!online.contains(name)) {
        auto client = std::make_unique<Client>(server(side).port);
        const int answer = login_answer(*client, name, "x");
        note("  -> " + std::to_string(answer));
        if (answer == 3) {
          online[name] = std::move(client);
        }
      }
    } else if (kind < 6) {
      note("logout " + name);
      online.erase(name);
      joined.erase(name);
    } else if (kind < 9) {
      note("join " + name + " " + channel);
      if (online.contains(name)) {
        online[name]->send(frame_bytes(400, channel));
        (void)online[name]->until_quiet(200ms);
        joined[name].insert(channel);
      }
    } else {
      note("part " + name + " " + channel);
      if (online.contains(name) && joined[name].erase(channel) > 0) {
        online[name]->send(frame_bytes(401, channel));
        (void)online[name]->until_quiet(200ms);
      }
    }
  }

  note("heal");
  const auto healed = Clock::now();
  for (int side : {0, 1}) {
    if (paused_[side]) {
      server(side).process->signal(SIGCONT);
      paused_[side] = false;
    }
  }
  if (north_killed) {
    EXPECT_TRUE(launch(north_)) << log_.str();
  }
  if (peer_off) {
    set_peer_enabled(true);
  }

  // What the schedule left: the users online and each channel's members, the observers
  // among them.
  std::set<std::string> names = {"watchn", "watchs"};
  for (const char* prefix : {"n", "s"}) {
    for (int i = 0; i < 3; ++i) {
      names.insert(prefix + std::to_string(i));
    }
  }
  std::map<std::string, std::string> expected;
  for (const std::string& name : names) {
    expected["online " + name] = online.contains(name) || name.starts_with("watch") ? "online" : "offline";
  }
  for (const char* channel : kChannels) {
    std::vector<std::string> members = {"watchn", "watchs"};
    for (const auto& [name, channels] : joined) {
      if (channels.contains(channel)) {
        members.push_back(name);
      }
    }
    std::ranges::sort(members);
    std::string line;
    for (const std::string& member : members) {
      line += (line.empty() ? "" : " ") + member;
    }
    expected[std::string("members ") + channel] = line;
  }

  double agreed = -1;
  std::map<std::string, std::string> states[2];
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    for (int side : {0, 1}) {
      states[side] = read(side, names);
    }
    if (states[0] == expected && states[1] == expected) {
      agreed = std::chrono::duration<double>(Clock::now() - healed).count();
      break;
    }
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string differences;
  for (const auto& [key, wanted] : expected) {
    if (states[0][key] != wanted || states[1][key] != wanted) {
      differences += key + ":\n  north: " + states[0][key] + "\n  south: " + states[1][key] +
                     "\n  the schedule left: " + wanted + "\n";
    }
  }
  EXPECT_TRUE(differences.empty()) << log_.str() << "the first states that differ, by server:\n" << differences;
  const std::string south_accounts = api(1, "GET", "/api/v1/admin/users/registered?limit=500&filter=nora");
  EXPECT_EQ(south_accounts.find("\"nora\""), std::string::npos)
      << "a guild peer took north's account:\n" << south_accounts;

  observers_[0].reset();
  observers_[1].reset();
  online.clear();
  stop_pair();
  std::cout << "guild convergence: seed " << seed << ": " << steps << " steps, " << partitions << " partitions, "
            << (agreed < 0 ? std::string("never agreed") : "agreed " + std::to_string(agreed) + " s after the heal")
            << std::endl;
  return agreed;
}

// Seeds 31 and 32, or those of KESTRUM_CONVERGENCE_GUILD_SEEDS ("1-20", "3,7"; `make
// convergence` passes SEEDS) with KESTRUM_CONVERGENCE_OPS steps each.
TEST_F(GuildPairConvergence, UsersOnlineAndChannelMembersAgreeAfterPartitions) {
  std::vector<std::uint64_t> seeds = {31, 32};
  std::size_t steps = 24;
  if (const char* listed = std::getenv("KESTRUM_CONVERGENCE_GUILD_SEEDS"); listed != nullptr && *listed != '\0') {
    seeds = seeds_from(listed);
    if (const char* ops = std::getenv("KESTRUM_CONVERGENCE_OPS"); ops != nullptr && *ops != '\0') {
      steps = std::stoul(ops);
    }
  }
  std::vector<double> seconds;
  for (const std::uint64_t seed : seeds) {
    seconds.push_back(run_seed(seed, steps));
    if (testing::Test::HasFailure()) {
      break;
    }
  }
  std::ranges::sort(seconds);
  std::cout << "guild convergence figures: " << seconds.size() << " seeds, " << steps
            << " steps each; agreed after the heal: median " << seconds[seconds.size() / 2] << " s, worst "
            << seconds.back() << " s" << std::endl;
}

} // namespace
} // namespace guild_convergence_test
} // namespace kestrum::e2e
