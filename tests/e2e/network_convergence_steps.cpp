/*
 * Plays one scheduled operation at a time against the running servers and keeps, per server, a map
 * of keys to the values that server should hold. A step goes out as an admin API call or a
 * client's frame; what it changes is then written to the views of the servers connected to the one
 * addressed. Connectivity is worked out anew from the disabled, pending and killed flags whenever
 * it is asked for. When a link returns, the step first waits until both ends report it up and then
 * merges the two groups' views, in that order. Client sessions are opened when first needed and
 * reused until their server or the schedule ends them.
 */
#include "e2e/network_convergence.hpp"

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

namespace {

// Indexed by an operation's level number: 2 is sent as "moderator" while the model keeps "2".
// Lookups go through at(), so a number outside 0 to 3 throws.
constexpr std::array<const char*, 4> kLevelWords = {"leech", "user", "moderator", "admin"};

} // namespace

// The map is sorted by key, so equal fields give equal text and account values can be compared as
// plain strings: level 1 and pw x become "level=1 pw=x". A value must hold no whitespace, or
// fields_from would split it.
std::string words_of(const std::map<std::string, std::string>& fields) {
  std::string line;
  for (const auto& [key, value] : fields) {
    line += (line.empty() ? "" : " ") + key + "=" + value;
  }
  return line;
}

// Splits at whitespace and then at the first '=', so "pw=a=b" gives pw the value "a=b". A word
// without '=' is dropped, and the last of two equal keys wins.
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

// Logs the server's operator in on first use ("chiefa" on server 0) and hands out the same client
// afterwards. The client stays owned by chiefs_, so the pointer holds until that slot is reset.
// Null means the login was not answered with 3; the slot is then empty and the next call tries
// again.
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
    // in_band() speaks in #ops, so the operator has to be in that channel before the client is
    // handed out.
    client->send(frame_bytes(400, "#ops"));
    (void)client->until_quiet(200ms);
    // A fresh login is in no channel but #ops. Marks left by an earlier session of this server's
    // operator would make the channel steps skip their join.
    for (auto it = chief_in_.begin(); it != chief_in_.end();) {
      it = it->first.first == server ? chief_in_.erase(it) : std::next(it);
    }
  }
  return client.get();
}

// Sends the line as channel text in #ops, for instance ">606 bob admin". Without an operator
// session nothing is sent. Replies are read off so that they do not turn up as the answer to a
// later step.
void NetworkConvergence::in_band(std::size_t server, const std::string& line) {
  if (Client* client = chief(server)) {
    client->send(frame_bytes(402, "#ops " + line));
    (void)client->until_quiet(250ms);
  }
}

// Returns the open client of this name on this server or logs one in. A registered name uses the
// password in this server's own view, since servers that are apart may hold different ones; a
// guest, or an account the view does not hold, uses "x". The pointer stays valid until the entry
// leaves sessions_.
Client* NetworkConvergence::session(std::size_t server, const std::string& name, bool registered) {
  auto& client = sessions_[{server, name}];
  if (client) {
    return client.get();
  }
  std::string password = "x";
  if (registered) {
    const auto fields = account(server, name);
    // A cleared password is kept in the model as "-", so the flag has to be looked at before pw is
    // used.
    if (fields && fields->at("passwordUnset") == "false") {
      password = fields->at("pw");
    }
  }
  client = std::make_unique<Client>(node(server).port);
  const int answer = login_answer(*client, name, password);
  note("  login " + name + " on " + node(server).name + " -> " + std::to_string(answer));
  if (answer != 3) {
    // The lookup at the top created an empty slot. Left in place, it would make contains() report
    // a session, and the register and claim steps would be skipped for this name.
    sessions_.erase({server, name});
    return nullptr;
  }
  return client.get();
}

// Closes the users' clients and the operator's on this server. The operator's channel marks can
// stay, because chief() clears them at its next login.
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
  // Works on the slot itself, so a closed client leaves an empty pointer by which the loops below
  // see what to forget. Zero waits keep a pass over many clients from slowing the schedule.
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
    // A closed user session loses its map entry, while chiefs_ and observers_ keep an empty slot
    // because their positions are server numbers.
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

// Records a value on the server written to and on those it reaches now. With 0 and 1 linked and 2
// cut off, a write at 0 changes views 0 and 1 and leaves 2 as it was. The group shares one
// timestamp, which merge_over() later compares, and any alternatives from an earlier tie are
// dropped, since a new write settles them.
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

// Null means the key was never seen on this server; a removal is an entry holding "(none)". The
// pointer leads into views_, so a later write of the key changes what it shows and a merge may
// leave it dangling.
const Entry* NetworkConvergence::view(std::size_t server, const std::string& key) const {
  const auto at = views_.at(server).find(key);
  return at == views_.at(server).end() ? nullptr : &at->second;
}

// Joins servers over the usable links and collects them by the root they end at, so a server
// without a usable link forms a group of its own. With links 0-1 and 1-2, leaving out the second
// gives {0,1} and {2}. Members come out in ascending order, which lets merge_over() compare two
// groups directly.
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
    // An empty `without` compares unequal to any index, so no link is left out then. A paused
    // server is not looked at here: its links still count as up.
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
  // A link that cannot carry anything yet merges nothing; its step calls again once it is up.
  if (disabled_[link] || pending_[link] || killed_[joined.from] || killed_[joined.to]) {
    return;
  }
  // The groups are taken with this link left out, as they stood just before it joined them. With
  // the link counted, both ends would always be in the same group.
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
  // In a ring of three whose other two links are up, both ends find {0,1,2} here, and nothing new
  // is exchanged.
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
    // A key known to one side is taken as it is, recorded removals included. Bans held by one side
    // pass through here too and are sorted out per server further down.
    if (here == from.end() || there == to.end()) {
      merged[key] = here == from.end() ? there->second : here->second;
      continue;
    }
    // The link's `to` end is the dialled one. Its channel wins whatever the timestamps say, even
    // over a later change on the dialling side.
    if (key.starts_with("channel ")) {
      merged[key] = there->second;
      continue;
    }
    if (key.starts_with("ban ")) {
      continue; // each side keeps its own
    }
    // Equal times fall to the dialled side, and the winner is never older than the other, so the
    // difference below is not negative.
    const bool newer_here = here->second.at > there->second.at;
    Entry winner = newer_here ? here->second : there->second;
    const Entry& other = newer_here ? there->second : here->second;
    // The times are the runner's own, taken when it records a step, so the window is wider than a
    // second. Changes at 12.0 and 13.2 leave both values acceptable; at 12.0 and 14.0 only the
    // later one stands. The loser's alternatives come along because an earlier tie may have left
    // any of them on its servers.
    if (other.value != winner.value && winner.at - other.at < 1.5) {
      winner.alternatives.insert(other.value);
      winner.alternatives.insert(other.alternatives.begin(), other.alternatives.end());
    }
    // Two differing versions of an account mean its counters ran separately, so the sums can no
    // longer be foretold. Dropping the 8 characters of "account " turns "account bob" into "bob".
    if (key.starts_with("account ") && other.value != "(none)" && other.value != winner.value) {
      unclean_counters_.insert(key.substr(8));
    }
    merged[key] = winner;
  }
  for (const std::vector<std::size_t>* side : {&dialling, &dialled}) {
    for (const std::size_t each : *side) {
      std::map<std::string, Entry> view = merged;
      // The server's own bans go over whatever the merge brought, and are read from its old view
      // before that is replaced.
      for (const auto& [key, entry] : views_[each]) {
        if (key.starts_with("ban ")) {
          view[key] = entry;
        }
      }
      // Removes bans that came in from the other side. If server 0 alone bans bob, the merged map
      // holds that ban, and server 1 must not be expected to have it.
      std::erase_if(view, [&](const auto& entry) {
        return entry.first.starts_with("ban ") && !views_[each].contains(entry.first);
      });
      views_[each] = std::move(view);
    }
  }
}

// Goes in index order, so a later link works on views the earlier ones have already merged. Links
// that are not usable, or whose ends are joined another way, change nothing.
void NetworkConvergence::merge_components() {
  for (std::size_t link = 0; link < links().size(); ++link) {
    merge_over(link);
  }
}

// An account never seen and one recorded as removed both come back as none, so callers need a
// single check for "does not exist here".
std::optional<std::map<std::string, std::string>> NetworkConvergence::account(std::size_t server,
                                                                               const std::string& name) const {
  const Entry* entry = view(server, "account " + name);
  if (entry == nullptr || entry->value == "(none)") {
    return std::nullopt;
  }
  return fields_from(entry->value);
}

// Replaces the value whole, so callers pass the full set of fields. One left out would be gone
// from the model, and a later at("pw") on it would throw.
void NetworkConvergence::write_account(std::size_t server, const std::string& name,
                                       const std::map<std::string, std::string>& fields) {
  write(server, "account " + name, words_of(fields));
}

// Stricter than asking whether all servers are connected: one disabled link in a ring already
// makes this false, although the other links still join everyone.
bool NetworkConvergence::all_linked_now() const {
  return std::ranges::none_of(disabled_, [](bool d) { return d; }) &&
         std::ranges::none_of(killed_, [](bool k) { return k; });
}

// Polls both ends until each lists the other as linked, because one end may report the link before
// its peer does. Running out of time is written to the log and is not a failure by itself.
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
      // The nearest '{' before the hostname and the first '}' after it bound the peer's row, so
      // the state of another peer is not mistaken for this one's. When the hostname is missing,
      // the test for npos comes first and the row is not cut out.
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

// The counterpart of wait_link_up() with the opposite reading of gaps: an end that is not serving,
// or that lists no row for its peer, counts as down. Both ends must have let go before the
// schedule goes on, or a write meant for one side could still cross.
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

// Runs one operation on op.server and then brings the model in line. API steps change the model
// after a 2xx answer, so a refused request leaves the views as they were. Steps sent as frames
// have no such status and rely on checks made beforehand or on the login answer.
void NetworkConvergence::execute(const Op& op) {
  const std::size_t at = op.server;
  const auto api_at = [&](const std::string& method, const std::string& path, const std::string& body) {
    const std::string answer = api(at, method, path, body);
    note("  " + method + " " + path + " " + body + " -> " + check_answer(answer.empty() ? "HTTP/1.1 none" : answer));
    return answer;
  };
  const auto ok = [](const std::string& answer) { return answer.starts_with("HTTP/1.1 2"); };
  const std::string account_key = "account " + op.name;
  // A copy of the account as this server's view had it before the step. Cases change single fields
  // in it and write it back, so the others carry over; it is none when the view holds no such
  // account.
  std::optional<std::map<std::string, std::string>> fields =
      op.name.empty() ? std::nullopt : account(at, op.name);
  // Asks the addressed server for the id, so an account that has not reached it gives an empty
  // path and the step sends no request.
  const auto id_path = [&](const std::string& prefix) {
    const std::string id = account_id(at, op.name);
    return id.empty() ? std::string() : prefix + id;
  };
  // With a link disabled or a server killed, a counter change may not reach everyone, so the
  // account's figures are no longer held to the test's sums.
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
      // A name made anew starts without the sums of an account that bore it before.
      points_.erase(op.name);
      transfers_.erase(op.name);
    }
    break;
  }
  case OpKind::CreateAccountOperServ:
    // The reply is not examined, so the step runs only for a name the view does not hold.
    // Otherwise the model would take a new password for an account that already has one.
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
    // The name logs in as a guest and registers itself. It needs no open session here, as
    // sessions_ keeps one client for a server and name.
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
        // The registering client stays logged in and serves later steps under this name.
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
    // Both kinds use the same request; an empty password clears it. The model then holds
    // passwordUnset=true and pw "-".
    const std::string password = op.kind == OpKind::ClearPassword ? "" : op.text;
    if (ok(api_at("PUT", path + "/password", R"({"password":")" + password + R"("})")) && fields) {
      (*fields)["passwordUnset"] = password.empty() ? "true" : "false";
      (*fields)["pw"] = password.empty() ? "-" : password;
      write_account(at, op.name, *fields);
    }
    break;
  }
  case OpKind::ClaimPassword:
    // Logging in to an account whose password is unset sets it, so an answer of 3 makes op.text
    // the account's password from here on.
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
    // Number 2 for bob is sent as ">606 bob moderator", while the model stores "2", the form the
    // API steps write too.
    in_band(at, ">606 " + op.name + " " + kLevelWords.at(static_cast<std::size_t>(op.number)));
    if (fields) {
      (*fields)["level"] = std::to_string(op.number);
      write_account(at, op.name, *fields);
    }
    break;
  case OpKind::MuzzleInBand:
    // Any number but 0 muzzles with 622; 0 lifts the muzzle with 623.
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
    // The action flips whatever the server holds, so the old value is read from the server just
    // before and the model gets its opposite: "false" read here is recorded as "true".
    const bool before = between(rows, "\"" + field + "\":", ',') == "true";
    const std::string answer =
        api_at("POST", "/api/v1/admin/users/registered/actions",
               R"({"action":")" + std::string(op.kind == OpKind::ToggleMuzzleApi ? "toggleMuzzle" : "toggleCloak") +
                   R"(","ids":[")" + id + R"("]})");
    // A 2xx covers the request as a whole; the result given for the account has to be "ok" as well
    // before the flip is recorded.
    if (ok(answer) && answer.find(R"("result":"ok")") != std::string::npos && fields) {
      (*fields)[field] = before ? "false" : "true";
      write_account(at, op.name, *fields);
    }
    break;
  }
  case OpKind::DeleteAccount: {
    const std::string path = id_path("/api/v1/admin/users/registered/");
    if (!path.empty() && ok(api_at("DELETE", path, ""))) {
      // The removal is kept as a timed value instead of erasing the key, so it can compete at a
      // link-up: a deletion at 20 s beats a password change made at 10 s on the other side. An
      // erased key would let the other side's account come back in the model.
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
    // The object is left open on purpose: the calls below add their own members and the closing
    // brace.
    const std::string folder = "{\"folder\":" + json_path_text(install);
    // Taken before the import begins, so that one more version line in the server's error output
    // tells that it has started again.
    const std::size_t starts = occurrences(node(at).err(), kVersionLine);
    if (!ok(api_at("POST", "/api/v1/admin/import/vantrel/scan", folder + "}"))) {
      break;
    }
    // The job ends done (or failed), or restarts the server to write what it read; a
    // database that changed since the preview (accounts arriving over a link) ends it
    // "changed", and the operator previews and applies again.
    std::string job;
    // Runs three times at most, again after "changed" and also when no end was seen within 60 s. A
    // refused preview or apply leaves the loop with an empty job.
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
    // An import that failed, was refused or kept ending in "changed" leaves the model untouched.
    if (job != "restarted" && job != "done") {
      break;
    }
    // The clients were connected to the process that has ended, so they are dropped to log in
    // anew.
    if (job == "restarted") {
      drop_sessions_of(at);
      observers_.at(at).reset();
    }
    // The writes below count for all servers the model sees as connected, so the links have to be
    // back first. No merge follows, as the model never took them as down.
    for (std::size_t i = 0; i < links().size(); ++i) {
      if (links()[i].from == at || links()[i].to == at) {
        wait_link_up(i);
      }
    }
    const auto imported = [&](const std::string& name, int level, const std::string& password) {
      // A name the server holds already may keep its account or take the file's.
      const Entry* held = view(at, "account " + name);
      // Copied as text, since `held` points into the view that the next statement overwrites.
      const std::string before = held != nullptr ? held->value : "(none)";
      write_account(at, name, {{"level", std::to_string(level)}, {"muzzled", "false"}, {"cloaked", "false"},
                               {"passwordUnset", "false"}, {"pw", password}});
      const Entry written = *view(at, "account " + name);
      for (std::map<std::string, Entry>& each : views_) {
        const auto entry = each.find("account " + name);
        // Same value and same time pick out the servers this write reached; those cut off keep
        // their older entry without an alternative. If alice existed before, her earlier fields
        // are then as acceptable as the file's.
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
    // Two flags are packed into the number: 1 is anonymous and 2 is moderated, so 3 sets both and
    // 0 neither.
    const bool anonymous = (op.number & 1) != 0;
    const bool moderated = (op.number & 2) != 0;
    const std::string answer = api_at(
        op.kind == OpKind::RegisterChannel ? "POST" : "PUT", "/api/v1/admin/channels/registered",
        R"({"name":")" + op.channel + R"(","topic":")" + op.text +
            R"(","private":false,"minLevel":"leech","memberLimit":100,"anonymous":)" +
            (anonymous ? "true" : "false") + R"(,"moderated":)" + (moderated ? "true" : "false") +
            R"(,"topicChangeable":false})");
    // A save (PUT) of a live channel that is not registered sets its settings and leaves
    // it unregistered, and such a channel goes with its last member: the servers are
    // only held to agree on it.
    const Entry* held = view(at, "channel " + op.channel);
    // The test reads the start of the stored value, so "registered=true" has to stay the first
    // word of what is written below.
    const bool registered = op.kind == OpKind::RegisterChannel ||
                            (held != nullptr && held->value.starts_with("registered=true"));
    if (ok(answer) && registered) {
      write(at, "channel " + op.channel,
            std::string("registered=true anonymous=") + (anonymous ? "true" : "false") +
                " moderated=" + (moderated ? "true" : "false") + " topic=" + op.text);
    }
    break;
  }
  case OpKind::JoinChannel:
  case OpKind::PartChannel: {
    // Names beginning with "g" are guests and log in without a look at the model's accounts.
    const bool guest = op.name.starts_with("g");
    // Without this, session() would log the user in merely to leave a channel it was not in.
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
      // Checked after chief(), which wipes the marks at a fresh login; the operator thus joins
      // each channel once per session before acting in it.
      if (!chief_in_[{at, op.channel}]) {
        client->send(frame_bytes(400, op.channel));
        (void)client->until_quiet(250ms);
        chief_in_[{at, op.channel}] = true;
      }
      const std::uint16_t type = op.kind == OpKind::VoiceMember ? 10211
                                 : op.kind == OpKind::OpMember  ? 10204
                                 : op.kind == OpKind::KickMember ? 829
                                                                 : 422;
      // Only the kick, 829, carries a reason after the name. The answer goes to the log, and the
      // model takes no note of these four steps.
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
      // The key has a place for the name and one for the address, with "*" for the part not given:
      // a name ban on bob is "ban bob *".
      write(at, "ban " + (op.kind == OpKind::BanName ? op.name + " *" : "* " + op.text), "banned");
    }
    break;
  }
  case OpKind::Unban: {
    const std::string target =
        !op.name.empty() ? R"("username":")" + op.name + "\"" : R"("ipAddress":")" + op.text + "\"";
    if (ok(api_at("POST", "/api/v1/admin/bans/unban", "{" + target + R"(,"reason":"e2e"})"))) {
      // Uses the same key form as the ban, so the removal replaces that entry. Bans are not
      // merged, so a server cut off at this moment is still expected to hold its ban after the
      // link returns.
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
      // Only the leading digits are read, and the "0" in front keeps stoi from throwing when there
      // are none: "120" is read as "0120", which is 120.
      points_[op.name] = std::stoi("0" + balance.substr(0, balance.find_first_not_of("0123456789")));
      counters_touched();
    }
    break;
  }
  case OpKind::TransferReport:
    if (Client* client = session(at, op.name, true)) {
      // Number 0 sends 218 and counts in the first sum; any other sends 220 and counts in the
      // second.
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
    // Falls back to the same name on another server when it has no session here. The map is
    // ordered by server, so the lowest-numbered one is ended, and the break is needed because the
    // erase invalidates the iterator.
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
    // Nothing is merged or copied when a link goes down: both sides keep the views they had and
    // drift apart through later writes.
    wait_link_down(op.link);
    break;
  case OpKind::EnableLink:
    set_link_enabled(op.link, true);
    // The merge comes after the wait, so that the next step starts from servers that have joined
    // as the model has.
    wait_link_up(op.link);
    merge_over(op.link);
    break;
  case OpKind::DropFirstSync:
    note(std::string("  cut ") + (drop_in_first_sync(op.link) ? "before" : "after") + " the link was up");
    // Wherever the cut fell, the link is expected to come up again, and the model takes the whole
    // episode as one link-up.
    wait_link_up(op.link);
    merge_over(op.link);
    break;
  case OpKind::Pause:
    // The model is left alone: writes made elsewhere during the pause still count for this server,
    // which has to catch up once it resumes.
    pause(at);
    break;
  case OpKind::Resume:
    resume(at);
    break;
  case OpKind::Kill:
    kill_hard(at);
    drop_sessions_of(at);
    // A ban made a moment before may not have reached the killed server, nor the servers
    // it would have passed it on to, and no link-up brings it there later.
    for (std::map<std::string, Entry>& each : views_) {
      for (auto& [key, entry] : each) {
        // A ban made at 10.5 s and a kill at 12 s are 1.5 s apart, so the ban is marked in every
        // view that holds it; one made at 9 s is not. Fresh removals of a ban are marked in the
        // same way.
        if (key.starts_with("ban ") && seconds_now() - entry.at < 2) {
          entry.alternatives.insert("(any)");
        }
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
        // Cleared before the merge, because merge_over() returns at once for a link still pending.
        pending_[i] = false;
        merge_over(i);
      }
    }
    break;
  }
}

} // namespace kestrum::e2e::network_convergence
