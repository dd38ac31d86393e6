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

#include "e2e/network_fixture.hpp"
#include "e2e/network_schedule.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace network_convergence_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 4> kLevelWords = {"leech", "user", "moderator", "admin"};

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

std::string words_of(const std::map<std::string, std::string>& fields) {
  std::string line;
  for (const auto& [key, value] : fields) {
    line += (line.empty() ? "" : " ") + key + "=" + value;
  }
  return line;
}

std::map<std::string, std::string> fields_from(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) {
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

Client* NetworkConvergence::chief(std::size_t server) {
  std::unique_ptr<Client>& client = chiefs_.at(server);
  if (!client) {
    client = std::make_unique<Client>(node(server).port);
    const std::string name = std::string("chief") + static_cast<char>('a' + server);
    if (login_answer(*client, name, "e2e-secret") != 3) {
      note("chief " + name + " cannot log in");
      client.reset();
      return nullptr;
    }
    client->send(frame_bytes(400, "#ops"));
    (void)client->until_quiet(200ms);
    for (auto it = chief_in_.begin(); it != chief_in_.end();) {
      it = it->first.first == server ? chief_in_.erase(it) : std::next(it);
    }
  }
  return client.get();
}

void NetworkConvergence::in_band(std::size_t server, const std::string& line) {
  if (Client* client = chief(server)) {
    client->send(frame_bytes(402, "#ops " + line));
    (void)client->until_quiet(250ms);
  }
}

Client* NetworkConvergence::session(std::size_t server, const std::string& name, bool registered) {
  auto& client = sessions_[{server, name}];
  if (client) {
    return client.get();
  }
  std::string password = "x";
  if (registered) {
    const auto fields = account(server, name);
    if (fields && fields->at("passwordUnset") == "false") {
      password = fields->at("pw");
    }
  }
  client = std::make_unique<Client>(node(server).port);
  const int answer = login_answer(*client, name, password);
  note("  login " + name + " on " + node(server).name + " -> " + std::to_string(answer));
  if (answer != 3) {
    sessions_.erase({server, name});
    return nullptr;
  }
  return client.get();
}

void NetworkConvergence::drop_sessions_of(std::size_t server) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->first.first == server ? sessions_.erase(it) : std::next(it);
  }
  chiefs_.at(server).reset();
}

// What the clients were sent meanwhile is read and dropped, as a user's client reads it: a
// session that never reads is closed by the server when its queue fills. A client the
// server closed (its server was killed or restarted itself) is dropped, to log in anew.
void NetworkConvergence::drain_clients() {
  const auto drain = [](std::unique_ptr<Client>& client) {
    if (client) {
      (void)client->until_quiet(std::chrono::milliseconds(0));
      if (client->closed_within(std::chrono::milliseconds(0))) {
        client.reset();
      }
    }
  };
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    drain(it->second);
    it = it->second ? std::next(it) : sessions_.erase(it);
  }
  for (std::size_t i = 0; i < chiefs_.size(); ++i) {
    drain(chiefs_[i]);
    if (!chiefs_[i]) {
      for (auto it = chief_in_.begin(); it != chief_in_.end();) {
        it = it->first.first == i ? chief_in_.erase(it) : std::next(it);
      }
    }
  }
  for (std::unique_ptr<Client>& observer : observers_) {
    drain(observer);
  }
}

void NetworkConvergence::write(std::size_t server, const std::string& key, const std::string& value) {
  const double at = seconds_now();
  for (const std::vector<std::size_t>& component : components()) {
    if (std::ranges::find(component, server) == component.end()) {
      continue;
    }
    for (const std::size_t each : component) {
      views_[each][key] = Entry{value, at, {}};
    }
  }
}

const Entry* NetworkConvergence::view(std::size_t server, const std::string& key) const {
  const auto at = views_.at(server).find(key);
  return at == views_.at(server).end() ? nullptr : &at->second;
}

std::vector<std::vector<std::size_t>> NetworkConvergence::components(std::optional<std::size_t> without) const {
  std::vector<std::size_t> group(size());
  for (std::size_t i = 0; i < size(); ++i) {
    group[i] = i;
  }
  const auto root = [&](std::size_t i) {
    while (group[i] != i) {
      i = group[i];
    }
    return i;
  };
  for (std::size_t i = 0; i < links().size(); ++i) {
    const NetworkLink& each = links()[i];
    if (!disabled_[i] && !pending_[i] && !killed_[each.from] && !killed_[each.to] && without != i) {
      group[root(each.from)] = root(each.to);
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  for (std::size_t i = 0; i < size(); ++i) {
    by_root[root(i)].push_back(i);
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& [r, members] : by_root) {
    out.push_back(std::move(members));
  }
  return out;
}

// At a link-up (docs/LINKING.md): an account changed last wins whole, on both sides (two
// changes within a second of each other may go either way); a channel both sides hold is
// the dialled side's, as a whole, and one side's only is taken as it is; server bans are
// not merged (each side keeps its own list). Counters are the test's own sums.
void NetworkConvergence::merge_over(std::size_t link) {
  const NetworkLink& joined = links().at(link);
  if (disabled_[link] || pending_[link] || killed_[joined.from] || killed_[joined.to]) {
    return;
  }
  std::vector<std::size_t> dialling;
  std::vector<std::size_t> dialled;
  for (const std::vector<std::size_t>& component : components(link)) {
    if (std::ranges::find(component, joined.from) != component.end()) {
      dialling = component;
    }
    if (std::ranges::find(component, joined.to) != component.end()) {
      dialled = component;
    }
  }
  if (dialling == dialled) {
    return; // already joined another way
  }
  // Each side's view is the same on all its servers.
  const std::map<std::string, Entry> from = views_[joined.from];
  const std::map<std::string, Entry> to = views_[joined.to];
  std::map<std::string, Entry> merged;
  std::set<std::string> keys;
  for (const auto& [key, entry] : from) {
    keys.insert(key);
  }
  for (const auto& [key, entry] : to) {
    keys.insert(key);
  }
  for (const std::string& key : keys) {
    const auto here = from.find(key);
    const auto there = to.find(key);
    if (here == from.end() || there == to.end()) {
      merged[key] = here == from.end() ? there->second : here->second;
      continue;
    }
    if (key.starts_with("channel ")) {
      merged[key] = there->second;
      continue;
    }
    if (key.starts_with("ban ")) {
      continue; // each side keeps its own
    }
    const bool newer_here = here->second.at > there->second.at;
    Entry winner = newer_here ? here->second : there->second;
    const Entry& other = newer_here ? there->second : here->second;
    if (other.value != winner.value && winner.at - other.at < 1.5) {
      winner.alternatives.insert(other.value);
      winner.alternatives.insert(other.alternatives.begin(), other.alternatives.end());
    }
    if (key.starts_with("account ") && other.value != "(none)" && other.value != winner.value) {
      unclean_counters_.insert(key.substr(8));
    }
    merged[key] = winner;
  }
  for (const std::vector<std::size_t>* side : {&dialling, &dialled}) {
    for (const std::size_t each : *side) {
      std::map<std::string, Entry> view = merged;
      for (const auto& [key, entry] : views_[each]) {
        if (key.starts_with("ban ")) {
          view[key] = entry;
        }
      }
      std::erase_if(view, [&](const auto& entry) {
        return entry.first.starts_with("ban ") && !views_[each].contains(entry.first);
      });
      views_[each] = std::move(view);
    }
  }
}

void NetworkConvergence::merge_components() {
  for (std::size_t link = 0; link < links().size(); ++link) {
    merge_over(link);
  }
}

std::optional<std::map<std::string, std::string>> NetworkConvergence::account(std::size_t server,
                                                                               const std::string& name) const {
  const Entry* entry = view(server, "account " + name);
  if (entry == nullptr || entry->value == "(none)") {
    return std::nullopt;
  }
  return fields_from(entry->value);
}

void NetworkConvergence::write_account(std::size_t server, const std::string& name,
                                       const std::map<std::string, std::string>& fields) {
  write(server, "account " + name, words_of(fields));
}

bool NetworkConvergence::all_linked_now() const {
  return std::ranges::none_of(disabled_, [](bool d) { return d; }) &&
         std::ranges::none_of(killed_, [](bool k) { return k; });
}

void NetworkConvergence::wait_link_up(std::size_t link) {
  const NetworkLink each = links().at(link);
  if (disabled_.at(link) || killed_.at(each.from) || killed_.at(each.to)) {
    return; // it comes up with the partition's end
  }
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    bool up = true;
    for (const auto& [side, peer] : {std::pair{each.from, each.to}, std::pair{each.to, each.from}}) {
      if (!serving(side)) {
        return; // read when the server serves again
      }
      const std::string answer = api(side, "GET", "/api/v1/admin/linked-servers?limit=500");
      const std::string row_start = R"("hostname":")" + node(peer).name + "\"";
      const std::size_t at = answer.find(row_start);
      const std::size_t row_begin = answer.rfind('{', at);
      const std::size_t row_end = answer.find('}', at);
      if (at == std::string::npos ||
          answer.substr(row_begin, row_end - row_begin).find(R"("state":"linked")") == std::string::npos) {
        up = false;
      }
    }
    if (up) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  note("  link " + std::to_string(link) + " not up after 30 s");
}

void NetworkConvergence::wait_link_down(std::size_t link) {
  const NetworkLink each = links().at(link);
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    bool down = true;
    for (const auto& [side, peer] : {std::pair{each.from, each.to}, std::pair{each.to, each.from}}) {
      if (!serving(side)) {
        continue;
      }
      const std::string answer = api(side, "GET", "/api/v1/admin/linked-servers?limit=500");
      const std::size_t at = answer.find(R"("hostname":")" + node(peer).name + "\"");
      const std::size_t row_begin = answer.rfind('{', at);
      const std::size_t row_end = answer.find('}', at);
      if (at != std::string::npos &&
          answer.substr(row_begin, row_end - row_begin).find(R"("state":"linked")") != std::string::npos) {
        down = false;
      }
    }
    if (down) {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  note("  link " + std::to_string(link) + " still up 30 s after it was disabled");
}

void NetworkConvergence::execute(const Op& op) {
  const std::size_t at = op.server;
  const auto api_at = [&](const std::string& method, const std::string& path, const std::string& body) {
    const std::string answer = api(at, method, path, body);
    note("  " + method + " " + path + " " + body + " -> " + check_answer(answer.empty() ? "HTTP/1.1 none" : answer));
    return answer;
  };
  const auto ok = [](const std::string& answer) { return answer.starts_with("HTTP/1.1 2"); };
  const std::string account_key = "account " + op.name;
  std::optional<std::map<std::string, std::string>> fields =
      op.name.empty() ? std::nullopt : account(at, op.name);
  const auto id_path = [&](const std::string& prefix) {
    const std::string id = account_id(at, op.name);
    return id.empty() ? std::string() : prefix + id;
  };
  const auto counters_touched = [&] {
    if (!all_linked_now()) {
      unclean_counters_.insert(op.name);
    }
  };
  switch (op.kind) {
  case OpKind::CreateAccountApi: {
    const std::string answer =
        api_at("POST", "/api/v1/admin/users/registered",
               R"({"username":")" + op.name + R"(","password":")" + op.text + R"(","level":)" +
                   std::to_string(op.number) + "}");
    if (ok(answer)) {
      write_account(at, op.name, {{"level", std::to_string(op.number)}, {"muzzled", "false"},
                                  {"cloaked", "false"}, {"passwordUnset", "false"}, {"pw", op.text}});
      points_.erase(op.name);
      transfers_.erase(op.name);
    }
    break;
  }
  case OpKind::CreateAccountOperServ:
    if (!fields) {
      if (Client* client = chief(at)) {
        client->send(frame_bytes(205, "OperServ register " + op.name + " " + op.text));
        (void)client->until_quiet(300ms);
        write_account(at, op.name, {{"level", "1"}, {"muzzled", "false"}, {"cloaked", "false"},
                                    {"passwordUnset", "false"}, {"pw", op.text}});
        points_.erase(op.name);
        transfers_.erase(op.name);
      }
    }
    break;
  case OpKind::CreateAccountNickServ:
    if (!fields && !sessions_.contains({at, op.name})) {
      auto client = std::make_unique<Client>(node(at).port);
      const int answer = login_answer(*client, op.name, op.text);
      note("  guest login " + op.name + " -> " + std::to_string(answer));
      if (answer == 3) {
        for (int typed = 0; typed < 2; ++typed) {
          client->send(frame_bytes(205, "NickServ register " + op.text));
          (void)client->until_quiet(300ms);
        }
        write_account(at, op.name, {{"level", "1"}, {"muzzled", "false"}, {"cloaked", "false"},
                                    {"passwordUnset", "false"}, {"pw", op.text}});
        points_.erase(op.name);
        transfers_.erase(op.name);
        sessions_[{at, op.name}] = std::move(client);
      }
    }
    break;
  case OpKind::ChangePassword:
  case OpKind::ClearPassword: {
    const std::string path = id_path("/api/v1/admin/users/");
    if (path.empty()) {
      note("  no such account here");
      break;
    }
    const std::string password = op.kind == OpKind::ClearPassword ? "" : op.text;
    if (ok(api_at("PUT", path + "/password", R"({"password":")" + password + R"("})")) && fields) {
      (*fields)["passwordUnset"] = password.empty() ? "true" : "false";
      (*fields)["pw"] = password.empty() ? "-" : password;
      write_account(at, op.name, *fields);
    }
    break;
  }
  case OpKind::ClaimPassword:
    if (fields && fields->at("passwordUnset") == "true" && !sessions_.contains({at, op.name})) {
      auto client = std::make_unique<Client>(node(at).port);
      const int answer = login_answer(*client, op.name, op.text);
      note("  claiming login " + op.name + " -> " + std::to_string(answer));
      if (answer == 3) {
        (*fields)["passwordUnset"] = "false";
        (*fields)["pw"] = op.text;
        write_account(at, op.name, *fields);
        sessions_[{at, op.name}] = std::move(client);
      }
    }
    break;
  case OpKind::SetLevelApi: {
    const std::string path = id_path("/api/v1/admin/users/registered/");
    if (!path.empty() && ok(api_at("PUT", path + "/level", R"({"level":)" + std::to_string(op.number) + "}")) &&
        fields) {
      (*fields)["level"] = std::to_string(op.number);
      write_account(at, op.name, *fields);
    }
    break;
  }
  case OpKind::SetLevelInBand:
    in_band(at, ">606 " + op.name + " " + kLevelWords.at(static_cast<std::size_t>(op.number)));
    if (fields) {
      (*fields)["level"] = std::to_string(op.number);
      write_account(at, op.name, *fields);
    }
    break;
  case OpKind::MuzzleInBand:
    in_band(at, (op.number != 0 ? ">622 " : ">623 ") + op.name);
    if (fields) {
      (*fields)["muzzled"] = op.number != 0 ? "true" : "false";
      write_account(at, op.name, *fields);
    }
    break;
  case OpKind::ToggleMuzzleApi:
  case OpKind::ToggleCloakApi: {
    const std::string id = account_id(at, op.name);
    if (id.empty()) {
      note("  no such account here");
      break;
    }
    const std::string field = op.kind == OpKind::ToggleMuzzleApi ? "muzzled" : "cloaked";
    const std::string rows = api(at, "GET", "/api/v1/admin/users/registered?limit=500&filter=" + op.name);
    const bool before = between(rows, "\"" + field + "\":", ',') == "true";
    const std::string answer =
        api_at("POST", "/api/v1/admin/users/registered/actions",
               R"({"action":")" + std::string(op.kind == OpKind::ToggleMuzzleApi ? "toggleMuzzle" : "toggleCloak") +
                   R"(","ids":[")" + id + R"("]})");
    if (ok(answer) && answer.find(R"("result":"ok")") != std::string::npos && fields) {
      (*fields)[field] = before ? "false" : "true";
      write_account(at, op.name, *fields);
    }
    break;
  }
  case OpKind::DeleteAccount: {
    const std::string path = id_path("/api/v1/admin/users/registered/");
    if (!path.empty() && ok(api_at("DELETE", path, ""))) {
      write(at, account_key, "(none)");
      unclean_counters_.insert(op.name);
    }
    break;
  }
  case OpKind::ImportAccounts: {
    // The earlier server's users file holds alice (level 2, "alice-secret"), bob (level 1,
    // "bob-secret") and the account of the step (level 1); the import ends in a restart.
    const std::filesystem::path install = node(at).scratch / ("install-" + std::to_string(++imports_));
    write_installation(install, {op.name}, op.text);
    // An earlier server's files were written long before: the import takes a file written
    // in the second of its preview for one still changing.
    for (const auto& file : std::filesystem::directory_iterator(install)) {
      std::filesystem::last_write_time(file.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const std::string folder = "{\"folder\":" + json_path_text(install);
    const std::size_t starts = occurrences(node(at).err(), kVersionLine);
    if (!ok(api_at("POST", "/api/v1/admin/import/vantrel/scan", folder + "}"))) {
      break;
    }
    // The job ends done (or failed), or restarts the server to write what it read; a
    // database that changed since the preview (accounts arriving over a link) ends it
    // "changed", and the operator previews and applies again.
    std::string job;
    for (int attempt = 0; attempt < 3 && (job.empty() || job == "changed"); ++attempt) {
      job.clear();
      const std::string preview =
          api_at("POST", "/api/v1/admin/import/vantrel/preview", folder + R"(,"targets":["users"]})");
      const std::string id = between(preview, R"("previewId":)", ',');
      if (!ok(preview) ||
          !ok(api_at("POST", "/api/v1/admin/import/vantrel/apply", folder + R"(,"previewId":)" + id + "}"))) {
        break;
      }
      for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        if (occurrences(node(at).err(), kVersionLine) > starts) {
          job = "restarted";
          break;
        }
        const std::string state = between(api(at, "GET", "/api/v1/admin/import/vantrel", ""), R"("state":")", '"');
        if (state == "done" || state == "failed" || state == "changed") {
          job = state;
          break;
        }
      }
      note("  the import: " + (job.empty() ? std::string("not ended in 60 s") : job));
    }
    if (job != "restarted" && job != "done") {
      break;
    }
    if (job == "restarted") {
      drop_sessions_of(at);
      observers_.at(at).reset();
    }
    for (std::size_t i = 0; i < links().size(); ++i) {
      if (links()[i].from == at || links()[i].to == at) {
        wait_link_up(i);
      }
    }
    const auto imported = [&](const std::string& name, int level, const std::string& password) {
      // A name the server holds already may keep its account or take the file's.
      const Entry* held = view(at, "account " + name);
      const std::string before = held != nullptr ? held->value : "(none)";
      write_account(at, name, {{"level", std::to_string(level)}, {"muzzled", "false"}, {"cloaked", "false"},
                               {"passwordUnset", "false"}, {"pw", password}});
      const Entry written = *view(at, "account " + name);
      for (std::map<std::string, Entry>& each : views_) {
        const auto entry = each.find("account " + name);
        if (before != "(none)" && entry != each.end() && entry->second.value == written.value &&
            entry->second.at == written.at) {
          entry->second.alternatives.insert(before);
        }
      }
      unclean_counters_.insert(name);
    };
    imported("alice", 2, "alice-secret");
    imported("bob", 1, "bob-secret");
    imported(op.name, 1, op.text);
    break;
  }
  case OpKind::RegisterChannel:
  case OpKind::ChangeChannel: {
    const bool anonymous = (op.number & 1) != 0;
    const bool moderated = (op.number & 2) != 0;
    const std::string answer = api_at(
        op.kind == OpKind::RegisterChannel ? "POST" : "PUT", "/api/v1/admin/channels/registered",
        R"({"name":")" + op.channel + R"(","topic":")" + op.text +
            R"(","private":false,"minLevel":"leech","memberLimit":100,"anonymous":)" +
            (anonymous ? "true" : "false") + R"(,"moderated":)" + (moderated ? "true" : "false") +
            R"(,"topicChangeable":false})");
    if (ok(answer)) {
      write(at, "channel " + op.channel,
            std::string("registered=true anonymous=") + (anonymous ? "true" : "false") +
                " moderated=" + (moderated ? "true" : "false") + " topic=" + op.text);
    }
    break;
  }
  case OpKind::JoinChannel:
  case OpKind::PartChannel: {
    const bool guest = op.name.starts_with("g");
    if (op.kind == OpKind::PartChannel && !sessions_.contains({at, op.name})) {
      break;
    }
    if (Client* client = session(at, op.name, !guest)) {
      client->send(frame_bytes(op.kind == OpKind::JoinChannel ? 400 : 401, op.channel));
      (void)client->until_quiet(250ms);
    }
    break;
  }
  case OpKind::VoiceMember:
  case OpKind::OpMember:
  case OpKind::KickMember:
  case OpKind::ChannelBan:
    if (Client* client = chief(at)) {
      if (!chief_in_[{at, op.channel}]) {
        client->send(frame_bytes(400, op.channel));
        (void)client->until_quiet(250ms);
        chief_in_[{at, op.channel}] = true;
      }
      const std::uint16_t type = op.kind == OpKind::VoiceMember ? 10211
                                 : op.kind == OpKind::OpMember  ? 10204
                                 : op.kind == OpKind::KickMember ? 829
                                                                 : 422;
      client->send(frame_bytes(type, op.channel + " " + op.name + (type == 829 ? " enough" : "")));
      const std::vector<Frame> answer = client->until_quiet(250ms);
      note("  " + std::to_string(type) + " -> " + (answer.empty() ? "(quiet)" : answer.back().payload));
    }
    break;
  case OpKind::BanName:
  case OpKind::BanAddress: {
    const std::string target = op.kind == OpKind::BanName ? R"("username":")" + op.name + "\""
                                                          : R"("ipAddress":")" + op.text + "\"";
    if (ok(api_at("POST", "/api/v1/admin/bans", "{" + target + R"(,"durationSecs":0,"reason":"e2e"})"))) {
      write(at, "ban " + (op.kind == OpKind::BanName ? op.name + " *" : "* " + op.text), "banned");
    }
    break;
  }
  case OpKind::Unban: {
    const std::string target =
        !op.name.empty() ? R"("username":")" + op.name + "\"" : R"("ipAddress":")" + op.text + "\"";
    if (ok(api_at("POST", "/api/v1/admin/bans/unban", "{" + target + R"(,"reason":"e2e"})"))) {
      write(at, "ban " + (!op.name.empty() ? op.name + " *" : "* " + op.text), "(none)");
    }
    break;
  }
  case OpKind::AdjustPoints: {
    const std::string path = id_path("/api/v1/admin/users/");
    if (path.empty()) {
      break;
    }
    const std::string answer = api_at("POST", path + "/points/adjustments",
                                      R"({"delta":)" + std::to_string(op.number) + R"(,"reason":"e2e"})");
    if (ok(answer)) {
      // Made while linked, the balance it answers is the one every server must hold.
      const std::string balance = between(answer, R"("balance":)", '}');
      points_[op.name] = std::stoi("0" + balance.substr(0, balance.find_first_not_of("0123456789")));
      counters_touched();
    }
    break;
  }
  case OpKind::TransferReport:
    if (Client* client = session(at, op.name, true)) {
      client->send(frame_bytes(op.number == 0 ? 218 : 220, ""));
      (void)client->until_quiet(100ms);
      (op.number == 0 ? transfers_[op.name].first : transfers_[op.name].second) += 1;
      counters_touched();
    }
    break;
  case OpKind::Login:
    (void)session(at, op.name, true);
    break;
  case OpKind::Logout:
    if (sessions_.erase({at, op.name}) == 0) {
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->first.second == op.name) {
          sessions_.erase(it);
          break;
        }
      }
    }
    break;
  case OpKind::DisableLink:
    set_link_enabled(op.link, false);
    wait_link_down(op.link);
    break;
  case OpKind::EnableLink:
    set_link_enabled(op.link, true);
    wait_link_up(op.link);
    merge_over(op.link);
    break;
  case OpKind::DropFirstSync:
    note(std::string("  cut ") + (drop_in_first_sync(op.link) ? "before" : "after") + " the link was up");
    wait_link_up(op.link);
    merge_over(op.link);
    break;
  case OpKind::Pause:
    pause(at);
    break;
  case OpKind::Resume:
    resume(at);
    break;
  case OpKind::Kill:
    kill_hard(at);
    drop_sessions_of(at);
    // A ban made a moment before may not have reached the killed server, and no link-up
    // brings it there later.
    for (auto& [key, entry] : views_[at]) {
      if (key.starts_with("ban ") && seconds_now() - entry.at < 2) {
        entry.alternatives.insert("(any)");
      }
    }
    break;
  case OpKind::Restart:
    restart(at);
    // Its links come up one after the other, each a link-up of its own.
    for (std::size_t i = 0; i < links().size(); ++i) {
      pending_[i] = links()[i].from == at || links()[i].to == at;
    }
    for (std::size_t i = 0; i < links().size(); ++i) {
      if (pending_[i]) {
        wait_link_up(i);
        pending_[i] = false;
        merge_over(i);
      }
    }
    break;
  }
}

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
  for (std::size_t i = 0; i < size(); ++i) {
    for (std::size_t j = 0; j < size(); ++j) {
      sqlite_exec(node(i).database(),
                  sealed_registered_account_sql(node(i), "C41EF000000000000000000000000" + std::to_string(100 + j),
                                                std::string("chief") + static_cast<char>('a' + j), 4));
    }
  }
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

// The seeds of the environment's KESTRUM_CONVERGENCE_SEEDS: "1-20", "3,7,9" or both
// ("1-5,9").
std::vector<std::uint64_t> seeds_from(const std::string& text) {
  std::vector<std::uint64_t> seeds;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t dash = part.find('-');
    if (dash == std::string::npos) {
      seeds.push_back(std::stoull(part));
    } else {
      for (std::uint64_t s = std::stoull(part.substr(0, dash)); s <= std::stoull(part.substr(dash + 1)); ++s) {
        seeds.push_back(s);
      }
    }
  }
  return seeds;
}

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

} // namespace
} // namespace network_convergence_test
} // namespace kestrum::e2e
