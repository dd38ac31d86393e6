/*
 * Builds a small network of linked servers, breaks and mends it on request, and reads each
 * server's state back as sorted text that can be compared key by key. The databases and links are
 * written before any process runs; the servers are then started, and ended last. Flags kept per
 * node and per link record what is stopped, killed or disabled, and the heal works from those
 * flags, so a break made past these methods would not be undone. State comes from the
 * administration API, asked afresh on each reading, and from one observer client per server that
 * is kept between readings.
 */
#include "e2e/network_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace network_fixture_detail {
namespace {

using namespace std::chrono_literals;

// The JSON body of an answer, or null when it has none that parses.
boost::json::value body_json(const std::string& answer) {
  // With an error code passed in, parse reports bad text through it instead of throwing, so an
  // empty or cut answer becomes null and rows_of finds no rows in it.
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(http_body(answer), error);
  return error ? boost::json::value() : value;
}

// Strings lose their quotes, so the string "4" and the number 4 give the same text. JSON null
// becomes the word null, which read_state looks for when it builds the ban keys.
std::string text_of(const boost::json::value& value) {
  if (value.is_string()) {
    return std::string(value.as_string());
  }
  if (value.is_null()) {
    return "null";
  }
  return boost::json::serialize(value);
}

// The members `keys` of `object`, as "key=value" words.
std::string fields_of_object(const boost::json::object& object, const std::vector<std::string>& keys) {
  std::string line;
  for (const std::string& key : keys) {
    // A member that is not there reads "absent" and one that is null reads "null", so two servers
    // that differ only in this still compare as different. The words follow the order of `keys`,
    // not that of the answer.
    const boost::json::value* member = object.if_contains(key);
    line += (line.empty() ? "" : " ") + key + "=" + (member ? text_of(*member) : "absent");
  }
  return line;
}

// The rows of a list answer.
std::vector<boost::json::object> rows_of(const std::string& answer) {
  std::vector<boost::json::object> rows;
  const boost::json::value value = body_json(answer);
  // An answer of any other shape, an error page included, gives an empty list: callers cannot tell
  // a failed call from a list without rows.
  if (const boost::json::object* object = value.if_object()) {
    if (const boost::json::value* list = object->if_contains("rows"); list && list->is_array()) {
      for (const boost::json::value& row : list->as_array()) {
        if (row.is_object()) {
          rows.push_back(row.as_object());
        }
      }
    }
  }
  return rows;
}

// The members of a JSON array as sorted text ("[a,b]"), each as text_of gives it.
std::string sorted_list(const boost::json::value* value) {
  // A missing list gives "absent" and an empty one "[]". Sorting makes two servers equal when they
  // hold the same items in a different order.
  if (value == nullptr || !value->is_array()) {
    return "absent";
  }
  std::vector<std::string> items;
  for (const boost::json::value& item : value->as_array()) {
    items.push_back(text_of(item));
  }
  std::ranges::sort(items);
  std::string out = "[";
  for (const std::string& item : items) {
    out += (out.size() > 1 ? "," : "") + item;
  }
  return out + "]";
}

// The level a whois answer (604) names: its second word, in double quotes, of which a
// server says more of its own users (their points) than of a linked server's: `nick
// "Admin   Point: 10" ...` here, `nick "Admin" ...` there. The rest differs by design
// too (the status, the seconds online).
std::string whois_level(const std::string& payload) {
  const std::size_t open = payload.find('"');
  if (open == std::string::npos) {
    return "?";
  }
  // The word ends at the first space or quote after the opening quote, so both forms shown above
  // give Admin. If neither follows, the rest of the payload is taken.
  const std::size_t close = payload.find_first_of("\" ", open + 1);
  return payload.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// Changes the ASCII letters alone and leaves other bytes as they are, whatever the locale. State
// keys are built with it, so a name spelt Ann on one server and ann on another falls under one
// key.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

} // namespace
} // namespace network_fixture_detail

namespace nf = network_fixture_detail;

std::string topology_name(Topology topology) { return topology == Topology::Line ? "line" : "star"; }

// Returns an empty string when all states agree, which callers use as the test. `servers` and
// `states` must be in the same order, as the values are labelled by index.
std::string first_difference(const std::vector<std::string>& servers, const std::vector<NetworkState>& states) {
  // The keys of all states are joined first, so an entry that a single server holds is still
  // compared and shows as "(none)" for the others.
  std::set<std::string> keys;
  for (const NetworkState& state : states) {
    for (const auto& [key, value] : state) {
      keys.insert(key);
    }
  }
  std::string out;
  std::string others;
  for (const std::string& key : keys) {
    std::vector<std::string> values;
    for (const NetworkState& state : states) {
      const auto at = state.find(key);
      values.push_back(at == state.end() ? "(none)" : at->second);
    }
    if (std::ranges::all_of(values, [&](const std::string& value) { return value == values.front(); })) {
      continue;
    }
    // The first key that differs, in sorted order, goes to `out`; while `out` is empty that is
    // where text lands, and afterwards it goes to `others`, printed under its own heading.
    std::string& into = out.empty() ? out : others;
    into += key + ":\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      into += "  " + servers[i] + ": " + values[i] + "\n";
    }
  }
  return others.empty() ? out : out + "and further:\n" + others;
}

// Reads a comma-separated list of numbers and inclusive ranges: "11,20-22" gives 11, 20, 21, 22. A
// range whose end is below its start adds nothing, and a part that does not start with a number
// makes stoull throw.
std::vector<std::uint64_t> seeds_from(const std::string& text) {
  std::vector<std::uint64_t> seeds;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t dash = part.find('-');
    // Without a dash, `dash` is npos and substr takes the whole part, so a single number is a
    // range of one.
    const std::uint64_t first = std::stoull(part.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
    for (std::uint64_t seed = first; seed <= last; ++seed) {
      seeds.push_back(seed);
    }
  }
  return seeds;
}

// Asks for the list with an 830 and gathers the 825 rows until an 830 comes back. Frames still on
// their way are read off first, so that they do not mix with the answer.
std::vector<std::string> listed_members(Client& client, const std::string& channel) {
  (void)client.until_quiet(std::chrono::milliseconds(100));
  client.send(frame_bytes(830, channel));
  std::vector<std::string> nicks;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<Frame> next = client.frames(1, std::chrono::milliseconds(500));
    if (next.empty()) {
      continue;
    }
    const std::string& line = next[0].payload;
    seen += std::to_string(next[0].type) + ":" + line + ";";
    if (next[0].type == 830) {
      std::ranges::sort(nicks);
      return nicks;
    }
    // The space after the channel name keeps a channel whose name merely begins with this one from
    // matching.
    if (next[0].type == 825 && nf::lower(line).starts_with(nf::lower(channel) + " ")) {
      // For channel "#den" and the row "#den ann 10", the nick starts at 5 and the next space is
      // at 8, so three characters are taken: ann. With no further space the nick runs to the end
      // of the row.
      const std::size_t start = channel.size() + 1;
      nicks.push_back(line.substr(start, line.find(' ', start) - start));
    }
  }
  // A list that never ended comes back as one made-up member holding the frames seen, so it shows
  // up in a comparison instead of passing for an empty channel.
  return {"(the list did not end: " + seen + ")"};
}

// Gives every server the account of every server's chief: in a line each database gets chiefa,
// chiefb and chiefc. The id depends on `j` alone, so an account has the same id everywhere. It
// needs the nodes that build_network fills in, and it writes to the databases directly.
void NetworkTest::register_chiefs() {
  for (std::size_t i = 0; i < size(); ++i) {
    for (std::size_t j = 0; j < size(); ++j) {
      sqlite_exec(node(i).database(),
                  sealed_registered_account_sql(node(i), "C41EF000000000000000000000000" + std::to_string(100 + j),
                                                std::string("chief") + static_cast<char>('a' + j), 4));
    }
  }
}

// Replaces the nodes and links of an earlier network but leaves `servers_` as it is. The nodes are
// plain pointers to what add_server returned and own nothing.
void NetworkTest::build_network(Topology topology, const std::string& seed_sql) {
  const std::size_t count = topology == Topology::Line ? 3 : 4;
  nodes_.clear();
  links_.clear();
  const std::size_t first = servers_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const char letter = static_cast<char>('a' + i);
    const char upper = static_cast<char>('A' + i);
    // The name's first letter follows the index, a.example for 0 and b.example for 1; read_state
    // takes that letter for its observer's nick.
    LinkedServer& server =
        add_server(std::string(1, letter) + ".example", std::string(1, upper) + "Console");
    // The server id comes from the index among every server the test made: keep it apart
    // from an earlier seed's server of the same place.
    server.server_id = "0f8fad5b-d9cb-469f-a165-7086772" + std::to_string(10000 + first + i);
    sqlite_exec(server.database(),
                settings_change_sql("server_identity", {{"serverId", "'" + server.server_id + "'"}}) +
                    seed_sql);
    nodes_.push_back(&server);
  }
  if (topology == Topology::Line) {
    // In each pair the first server dials the second: a dials b and b dials c here, while in the
    // star the outer three dial a. The position in this list is the index the link methods take.
    links_ = {{0, 1}, {1, 2}};
  } else {
    links_ = {{1, 0}, {2, 0}, {3, 0}};
  }
  for (const NetworkLink& each : links_) {
    link(*nodes_[each.from], *nodes_[each.to]);
  }
  for (LinkedServer* server : nodes_) {
    sqlite_exec(server->database(), "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;");
  }
  // `paused_`, `killed_`, `earlier_runs_` and `observers_` go by node, `disabled_` by link: a star
  // has four nodes and three links.
  paused_.assign(count, false);
  killed_.assign(count, false);
  disabled_.assign(links_.size(), false);
  earlier_runs_.assign(count, "");
  // Clearing before the resize matters, since resize alone would keep clients connected to the
  // servers of an earlier network.
  observers_.clear();
  observers_.resize(count);
}

// Returns once both ends of each link report it up, or fails fatally. A fatal failure only leaves
// this function, so callers have to check for it, as run_seed does.
void NetworkTest::start_network() {
  // The dialled side of each link first: in the line c, then b, then a; in the star the hub.
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    if (std::ranges::any_of(links_, [&](const NetworkLink& each) { return each.to == i; })) {
      ASSERT_NO_FATAL_FAILURE(start(*nodes_[i]));
    }
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Starts the servers that no other dials; those from the first pass already have a process and
    // are passed over.
    if (!nodes_[i]->process) {
      ASSERT_NO_FATAL_FAILURE(start(*nodes_[i]));
    }
  }
  for (const NetworkLink& each : links_) {
    ASSERT_TRUE(wait_for_count(*nodes_[each.from], dialled_line(*nodes_[each.to]), 1))
        << nodes_[each.from]->err();
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string why;
  while (!every_link_up(&why)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << why;
    std::this_thread::sleep_for(100ms);
  }
}

void NetworkTest::end_network() {
  // The observers are closed first, while their servers still run.
  observers_.clear();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    LinkedServer& server = *nodes_[i];
    if (!server.process) {
      continue;
    }
    // A stopped process does not act on SIGINT until it is continued, so the wait below would
    // hang; SIGKILL ends it even while stopped.
    if (paused_[i]) {
      server.process->signal(SIGKILL);
    } else {
      server.process->signal(SIGINT);
    }
    (void)server.process->wait();
    server.process.reset();
  }
}

bool NetworkTest::serving(std::size_t index) const {
  return nodes_.at(index)->process.has_value() && !paused_.at(index) && !killed_.at(index);
}

unsigned short NetworkTest::admin_port(std::size_t index) {
  LinkedServer& server = *nodes_.at(index);
  unsigned short port = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The last listening line: a server that restarted itself (an import, the page's
  // restart) listens anew.
  const auto last_port = [&] {
    // The output is read anew on each try, because the server may still be writing its listening
    // line.
    const std::string err = server.err();
    // Walks back from the last match to earlier ones until a port is found. At position 0 it must
    // end there: `at - 1` would wrap to npos and the search would begin again from the end.
    for (std::size_t at = err.rfind(R"({"address":"127.0.0.1:)"); at != std::string::npos;
         at = at == 0 ? std::string::npos : err.rfind(R"({"address":"127.0.0.1:)", at - 1)) {
      if (const unsigned short found = listening_port(err.substr(at)); found != 0) {
        return found;
      }
    }
    return static_cast<unsigned short>(0);
  };
  while ((port = last_port()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Still 0 when no listening line appeared within 30 seconds.
  return port;
}

std::string NetworkTest::api(std::size_t index, const std::string& method, const std::string& path,
                             const std::string& body) {
  // The port is looked up on each call, so a server that was started again is reached at its new
  // one.
  return admin_call(admin_port(index), method, path, "", body);
}

std::string NetworkTest::account_id(std::size_t index, const std::string& name) {
  const std::string answer =
      api(index, "GET", "/api/v1/admin/users/registered?limit=500&filter=" + name);
  for (const boost::json::object& row : nf::rows_of(answer)) {
    // The filter's rows are not trusted to be exact: the whole name has to match, ignoring case.
    // The id is empty when no row does, or when the call failed.
    if (nf::lower(nf::text_of(row.at("username"))) == nf::lower(name)) {
      return nf::text_of(row.at("id"));
    }
  }
  return {};
}

// Sends the link's whole row to the dialling server, so that server has to be running and not
// stopped. The other values are the same both ways; only `enabled` changes.
bool NetworkTest::set_link_enabled(std::size_t index, bool enabled) {
  const NetworkLink& each = links_.at(index);
  const LinkedServer& to = *nodes_[each.to];
  const std::string answer =
      api(each.from, "PUT", "/api/v1/admin/linked-servers",
          R"({"hostname":")" + to.name + R"(","port":)" + std::to_string(to.port) +
              R"(,"enabled":)" + (enabled ? "true" : "false") +
              R"(,"lanOverrideIp":"127.0.0.1","autoReconnect":true,"reconnectSeconds":1,)"
              R"("compressionMode":"auto","comment":"","tlsFingerprint":")" +
              to.fingerprint + R"("})");
  // The flag follows what was asked for, whatever the answer, and heal enables each link whose
  // flag is set.
  disabled_[index] = !enabled;
  const bool ok = answer.starts_with("HTTP/1.1 200 ");
  EXPECT_TRUE(ok) << "PUT linked-servers on " << nodes_[each.from]->name << ": " << answer;
  return ok;
}

// Expects the link to be disabled on entry and leaves it enabled. Returns true if the link had not
// been logged as up when the cut was made, and false if the cut came too late.
bool NetworkTest::drop_in_first_sync(std::size_t index) {
  const NetworkLink& each = links_.at(index);
  LinkedServer& from = *nodes_[each.from];
  const LinkedServer& to = *nodes_[each.to];
  const std::string dialect = dialled_line(to);
  const std::string linked = "KESTRUM_SERVER_LINK_LINKED direction=outbound host=" + to.name;
  // The output also holds the lines of earlier connections, so counts are compared: with two such
  // lines before, the wait ends at the third.
  const std::size_t dialects = occurrences(from.err(), dialect);
  const std::size_t links_up = occurrences(from.err(), linked);
  set_link_enabled(index, true);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (occurrences(from.err(), dialect) == dialects && std::chrono::steady_clock::now() < deadline) {
    // The pause is short because the cut has to fall between the dialled line and the link coming
    // up.
    std::this_thread::sleep_for(1ms);
  }
  set_link_enabled(index, false);
  const bool cut_before_up = occurrences(from.err(), linked) == links_up;
  set_link_enabled(index, true);
  return cut_before_up;
}

void NetworkTest::pause(std::size_t index) {
  // A stopped process keeps its sockets open, so its peers meet silence and not a closed
  // connection, unlike after kill_hard.
  nodes_.at(index)->process->signal(SIGSTOP);
  paused_[index] = true;
}

void NetworkTest::resume(std::size_t index) {
  nodes_.at(index)->process->signal(SIGCONT);
  paused_[index] = false;
}

void NetworkTest::kill_hard(std::size_t index) {
  LinkedServer& server = *nodes_.at(index);
  server.process->signal(SIGKILL);
  const ProcessResult result = server.process->wait();
  // The output is saved before the process object goes, so that all_output can still show this run
  // ahead of the next one.
  earlier_runs_[index] += result.err + "---- killed with SIGKILL ----\n";
  server.process.reset();
  killed_[index] = true;
  // The observer's connection died with the server; read_state logs a new one in.
  observers_[index].reset();
}

void NetworkTest::restart(std::size_t index) {
  start(*nodes_.at(index));
  killed_[index] = false;
}

std::string NetworkTest::all_output(std::size_t index) { return earlier_runs_.at(index) + nodes_.at(index)->err(); }

bool NetworkTest::every_link_up(std::string* why) {
  std::string reasons;
  bool up = true;
  for (const NetworkLink& each : links_) {
    // Each end keeps its own view of the link, so both are asked: the two links of a line take
    // four calls. A peer without a row counts as not up.
    for (const auto& [side, peer] : {std::pair{each.from, each.to}, std::pair{each.to, each.from}}) {
      const std::string answer = api(side, "GET", "/api/v1/admin/linked-servers?limit=500");
      std::string state = "(no row)";
      for (const boost::json::object& row : nf::rows_of(answer)) {
        if (nf::text_of(row.at("hostname")) == nodes_[peer]->name) {
          state = nf::text_of(row.at("state"));
        }
      }
      if (state != "linked") {
        up = false;
        reasons += nodes_[side]->name + " -> " + nodes_[peer]->name + ": " + state + "\n";
      }
    }
  }
  if (why != nullptr) {
    *why = reasons;
  }
  return up;
}

::testing::AssertionResult NetworkTest::heal(std::chrono::seconds limit) {
  // Servers come back before links are enabled, because set_link_enabled calls the dialling
  // server's API, and a stopped or killed server cannot answer.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (paused_[i]) {
      resume(i);
    }
    if (killed_[i]) {
      restart(i);
    }
  }
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (disabled_[i]) {
      set_link_enabled(i, true);
    }
  }
  observers_.clear();
  observers_.resize(nodes_.size());
  // The limit covers the wait for the links alone, not the time the restarts above took.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why;
  while (!every_link_up(&why)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "links not up after the heal:\n" << why;
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionSuccess();
}

// A name can have several rows, so the rows are gathered under one key, sorted and joined with " |
// ". The order in which a server lists its sessions then makes no difference.
NetworkState NetworkTest::online_users(std::size_t index) {
  NetworkState state;
  std::map<std::string, std::vector<std::string>> online;
  for (const boost::json::object& row : nf::rows_of(api(index, "GET", "/api/v1/admin/users/online?limit=500"))) {
    // A user with sessions on several servers lists them in the order each server met them.
    std::vector<std::string> where;
    std::istringstream servers(nf::text_of(row.at("serverName")));
    for (std::string one; std::getline(servers, one, ',');) {
      where.push_back(one);
    }
    std::ranges::sort(where);
    std::string joined;
    for (const std::string& one : where) {
      joined += (joined.empty() ? "" : ",") + one;
    }
    online["online " + nf::lower(nf::text_of(row.at("name")))].push_back(
        "servers=" + joined + " " + nf::fields_of_object(row, {"level", "muzzled", "cloaked"}));
  }
  for (auto& [key, sessions] : online) {
    std::ranges::sort(sessions);
    std::string line;
    for (const std::string& session : sessions) {
      line += (line.empty() ? "" : " | ") + session;
    }
    state[key] = line;
  }
  return state;
}

// Each key starts with a word for its kind, such as "account " or "ban ", and callers pick entries
// by that prefix. The API lists are read whole; `questions` decides which names, passwords and
// channels are tried through clients. Its names must be in lower case, since they are looked up
// among keys that are.
NetworkState NetworkTest::read_state(std::size_t index, const StateQuestions& questions) {
  NetworkState state;
  for (const boost::json::object& row :
       nf::rows_of(api(index, "GET", "/api/v1/admin/users/registered?limit=500"))) {
    const boost::json::value* transfer = row.if_contains("transfer");
    std::string figures = "transfer=absent";
    if (transfer && transfer->is_object()) {
      figures = "transfer=" + nf::text_of(transfer->as_object().at("downloads")) + "/" +
                nf::text_of(transfer->as_object().at("uploads"));
    }
    // Callers depend on the space after pointBalance: a search for "pointBalance=10 " does not
    // match a balance of 100. Keep a field behind it.
    state["account " + nf::lower(nf::text_of(row.at("username")))] =
        nf::fields_of_object(row, {"username", "level", "muzzled", "cloaked", "passwordUnset", "pointBalance"}) +
        " " + figures;
  }
  // The password step below looks for the "online " keys, so they have to be in the state before
  // it. No key is lost in the merge, as the prefixes differ.
  state.merge(online_users(index));
  for (const boost::json::object& row : nf::rows_of(api(index, "GET", "/api/v1/admin/channels?limit=500"))) {
    std::string line;
    if (const boost::json::value* flags = row.if_contains("state"); flags && flags->is_object()) {
      line = nf::fields_of_object(flags->as_object(),
                                  {"registered", "moderated", "anonymous", "private", "topicChangeable"});
    }
    line += " " + nf::fields_of_object(row, {"topic", "requiredLevel", "capacity"});
    for (const char* list : {"operators", "voices", "bans"}) {
      line += std::string(" ") + list + "=" + nf::sorted_list(row.if_contains(list));
    }
    state["channel " + nf::lower(nf::text_of(row.at("name")))] = line;
  }
  for (const boost::json::object& row : nf::rows_of(api(index, "GET", "/api/v1/admin/bans?limit=500"))) {
    // A ban may lack the name or the address, as null or as empty text; both become a star, so a
    // ban on the name ann alone has the key "ban ann *".
    const auto or_star = [](const std::string& text) { return text == "null" || text.empty() ? "*" : text; };
    state["ban " + or_star(nf::text_of(row.at("username"))) + " " + or_star(nf::text_of(row.at("ipAddress")))] =
        "banned";
  }

  // Through clients: the observer's whois of each account, each password, each channel's members.
  LinkedServer& server = *nodes_.at(index);
  std::unique_ptr<Client>& observer = observers_.at(index);
  if (observer && observer->closed_within(std::chrono::milliseconds(0))) {
    observer.reset(); // its server restarted
  }
  if (!observer) {
    observer = std::make_unique<Client>(server.port);
    // The letter keeps the observers apart across the network: obsa on a.example, obsb on
    // b.example.
    const std::string nick = std::string("obs") + server.name.front();
    if (login_answer(*observer, nick, "x") != 3) {
      observer.reset();
      // The reading ends early with this key, which a server whose observer got in does not have,
      // so the two compare as different.
      state["observer"] = "cannot log in";
      return state;
    }
  }
  for (const auto& [name, passwords] : questions.accounts) {
    std::string line = "offline";
    observer->send(frame_bytes(603, name));
    // Other frames can arrive in between and are skipped. A 604 counts only for the name asked, a
    // 605 or 404 leaves the line at "offline", and ten seconds of silence give "no answer".
    for (;;) {
      const std::vector<Frame> next = observer->frames(1, 10s);
      if (next.empty()) {
        line = "no answer";
        break;
      }
      if (next[0].type == 604 && nf::lower(next[0].payload).starts_with(nf::lower(name) + " ")) {
        line = "online level=" + nf::whois_level(next[0].payload);
        break;
      }
      if (next[0].type == 605 || next[0].type == 404) {
        break;
      }
    }
    state["whois " + name] = line;
    // A name online anywhere is refused by the check on the server it is on (the check
    // is not a login), and taken elsewhere: only names no one uses are tried.
    std::string tried;
    for (const std::string& password : state.contains("online " + name) ? std::vector<std::string>{} : passwords) {
      const int answer = password_check(server.port, name + " " + password);
      // The result reads like "one:refused two:logs-in", and callers search it for a password
      // followed by ":logs-in". With nothing to try, no password key is written.
      tried += (tried.empty() ? "" : " ") + password + ":" +
               (answer == 12 ? "logs-in" : answer == 0 ? "refused" : "no-answer");
    }
    if (!tried.empty()) {
      state["password " + name] = tried;
    }
  }
  for (const std::string& channel : questions.channels) {
    observer->send(frame_bytes(400, channel));
    (void)observer->until_quiet(300ms);
    std::vector<std::string> members = listed_members(*observer, channel);
    // Each server numbers an anonymous channel's members itself: the servers agree on how
    // many there are, not on their numbers.
    for (std::string& member : members) {
      // "[3]Anonymous" and "[7]Anonymous" both become "Anonymous", so just their count is
      // compared.
      if (member.starts_with('[') && member.ends_with("]Anonymous")) {
        member = "Anonymous";
      }
    }
    std::string line;
    for (const std::string& member : members) {
      line += (line.empty() ? "" : " ") + member;
    }
    state["members " + channel] = line;
    observer->send(frame_bytes(420, channel));
    std::vector<std::string> bans;
    // The list ends with its 420; an observer who may not read it is refused with a 404
    // and nothing follows (waiting on would add seconds per channel to every reading).
    for (std::vector<Frame> next = observer->frames(1, 5s);
         !next.empty() && next[0].type != 420 && next[0].type != 404; next = observer->frames(1, 5s)) {
      if (next[0].type == 421) {
        bans.push_back(next[0].payload);
      }
    }
    std::ranges::sort(bans);
    line.clear();
    for (const std::string& ban : bans) {
      line += (line.empty() ? "" : " | ") + ban;
    }
    // Empty text stands for a channel without bans and also for a refused list.
    state["channel-bans " + channel] = line;
  }
  return state;
}

} // namespace kestrum::e2e
