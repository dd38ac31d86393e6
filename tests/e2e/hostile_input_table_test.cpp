// Every client message type of the session's message table, read from the table's own
// source so that a new type is covered without an edit here, sent with hostile payloads
// against the real `serve` on loopback: directly and typed as `>raw` in a channel, by a
// User, an Admin and an Elite, each in a CP932 session and in a UTF-8 session. After each
// the session must go on: a whois of the sender sent behind it is answered; no channel
// is stored under a name made of what stood in for bytes that did not decode; and no
// offline message or ban is kept for a name no user can bear (over 50 bytes, a NUL).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannel = "#hz";

std::string source_text(const std::string& relative) {
  std::ifstream in(std::filesystem::path(KESTRUM_E2E_SOURCE_DIR) / "../.." / relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One row of the message table: the types it claims and the event it becomes.
struct TableRow {
  std::string kind;
  std::vector<std::uint16_t> types;
};

// The rows of the client message table, read from its source: each `.types = {...}`
// with the `.kind` after it, the names turned into numbers by the MessageType enum.
std::vector<TableRow> client_message_rows() {
  const std::string numbers_text = source_text("protocol/frames/message_type.hpp");
  std::map<std::string, std::uint16_t> numbers;
  const std::regex number_line(R"((\w+) = (\d+),)");
  for (std::sregex_iterator it(numbers_text.begin(), numbers_text.end(), number_line), end;
       it != end; ++it) {
    numbers[(*it)[1]] = static_cast<std::uint16_t>(std::stoul((*it)[2]));
  }
  const std::string table = source_text("server/src/runtime/client_message_table.hpp");
  const std::size_t begin = table.find("kRows[] = {");
  const std::size_t end = table.find("} // namespace client_message_rows");
  std::vector<TableRow> rows;
  if (begin == std::string::npos || end == std::string::npos) {
    return rows;
  }
  const std::string body = table.substr(begin, end - begin);
  const std::regex row_text(R"(\.types = \{([^}]*)\},\s*\.kind = Kind::(\w+))");
  const std::regex type_name(R"(Type::(\w+))");
  for (std::sregex_iterator it(body.begin(), body.end(), row_text), stop; it != stop; ++it) {
    TableRow row{(*it)[2], {}};
    const std::string types = (*it)[1];
    for (std::sregex_iterator t(types.begin(), types.end(), type_name), none; t != none; ++t) {
      const auto found = numbers.find((*t)[1]);
      if (found == numbers.end()) {
        ADD_FAILURE() << "no number for Type::" << (*t)[1];
        continue;
      }
      row.types.push_back(found->second);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A hostile payload, in the bytes of the session's code page.
struct HostileForm {
  std::string name;
  std::string cp932;
  std::string utf8;
};

std::vector<HostileForm> hostile_forms() {
  std::string tokens;
  for (int i = 0; i < 300; ++i) {
    tokens += (i == 0 ? "" : " ") + std::string("w") + std::to_string(i);
  }
  // Full-width katakana KA: two bytes in CP932, three in UTF-8.
  std::string kana_cp932 = "#";
  std::string kana_utf8 = "#";
  for (int i = 0; i < 16; ++i) {
    kana_cp932 += "\x83\x4A";
    kana_utf8 += "\xE3\x82\xAB";
  }
  const std::string long_channel = "#" + std::string(32, 'c');
  const auto same = [](const std::string& name, const std::string& payload) {
    return HostileForm{name, payload, payload};
  };
  return {
      same("empty", ""),
      same("300 tokens", tokens),
      same("an unbalanced quote", "w1 \"w2 w3"),
      same("60,000 bytes", std::string(60000, 'x')),
      // A CP932 lead byte before a space; bytes that are never UTF-8.
      HostileForm{"undecodable bytes", "#\x81\x20 w\x81 \x81\x7F", "#\xFF\xFE w\xC3 \xFF"},
      same("a NUL", std::string("#n\0l w\0l x", 10)),
      same("numbers out of range", "99999999999999999999 -1 65536 4294967296"),
      same("a channel word of 33 bytes", long_channel + " w1 w2"),
      HostileForm{"a channel word of 16 kana", kana_cp932 + " w1 w2", kana_utf8 + " w1 w2"},
  };
}

// Who sends the rows.
struct Sender {
  std::string nick;
  std::string password;
  bool utf8 = false;
  // The event kinds whose messages the sender leaves out, and why.
  std::map<std::string, std::string> left_out{};
};

// An Elite's restart (800, 8104) restarts the server on purpose, ending every session.
const std::map<std::string, std::string> kEliteLeavesOut{
    {"SelfRestart", "restarts the server"}};

// What became of one row on one route.
struct RowOutcome {
  std::uint16_t type = 0;
  std::string kind;
  std::string form;
  std::string route;
  std::string sender;
  std::string what; // "answered", "closed", "no answer"
};

class HostileInputTable : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("hostile-input", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             no_chat_flood_sql() +
             runtime_settings_sql({{"maxSessions", "32"}, {"maxPayload", "65535"}}) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A0000000000000000000000000000A1", "AdaC", 3) +
             registered_account_sql("5A0000000000000000000000000000A2", "AdaU", 3) +
             registered_account_sql("5A0000000000000000000000000000A3", "EliC", 4) +
             registered_account_sql("5A0000000000000000000000000000A4", "EliU", 4);
    });
  }

  // `sender` logged in and in the channel; none when either failed within 20 s.
  std::unique_ptr<Client> session_of(const Sender& sender) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = std::make_unique<Client>(port_);
      if (sender.utf8) {
        client->send(frame_bytes(9200, "1 9290"));
        (void)client->frames(1, 10s);
      }
      client->send(frame_bytes(2, sender.nick + " " + sender.password + " 0 \"e2e client 1.0\" 3"));
      const std::vector<Frame> first = client->frames(1, 20s);
      if (first.empty() || first[0].type != 3) {
        // A row may have changed the account's own password (701): it is set back. Or
        // the closed session's name is still held a moment.
        if (!first.empty() && first[0] == Frame{0, "Invalid user name or password"}) {
          sqlite_exec(root_ / "main.sqlite", "UPDATE users SET password_hash = '" + kE2eSecretHash +
                                                 "' WHERE username = '" + sender.nick + "'");
        }
        std::this_thread::sleep_for(100ms);
        continue;
      }
      client->send(frame_bytes(400, std::string(kChannel)));
      if (frames_until(*client, 405).empty()) {
        return nullptr;
      }
      (void)client->until_quiet(200ms);
      return client;
    }
    return nullptr;
  }

  // Sends every row of `types` in every form by both routes as `sender`; the outcomes.
  std::vector<RowOutcome> run_rows(const Sender& sender, const std::vector<TableRow>& rows) const {
    std::vector<RowOutcome> outcomes;
    std::unique_ptr<Client> client = session_of(sender);
    if (!client) {
      outcomes.push_back({0, "", "", "", sender.nick, "no login"});
      return outcomes;
    }
    const std::string whois = frame_bytes(603, sender.nick);
    for (const TableRow& row : rows) {
      if (sender.left_out.contains(row.kind)) {
        continue;
      }
      for (const std::uint16_t type : row.types) {
        for (const HostileForm& form : hostile_forms()) {
          const std::string& payload = sender.utf8 ? form.utf8 : form.cp932;
          std::string raw = ">raw " + std::to_string(type);
          if (!payload.empty()) {
            raw += " " + payload;
          }
          const std::pair<std::string, std::string> routes[] = {
              {"direct", frame_bytes(type, payload)},
              {">raw", frame_bytes(402, std::string(kChannel) + " " + raw)},
          };
          for (const auto& [route, bytes] : routes) {
            const std::string out = bytes + whois;
            (void)::send(client->fd(), out.data(), out.size(), MSG_NOSIGNAL);
            const std::string what = answered_whois(*client, sender.nick);
            outcomes.push_back({type, row.kind, form.name, route, sender.nick, what});
            if (what == "closed") {
              client = session_of(sender);
              if (!client) {
                outcomes.push_back({type, row.kind, form.name, route, sender.nick, "no login"});
                return outcomes;
              }
            }
          }
        }
      }
    }
    return outcomes;
  }

  // Whether the whois of `nick` behind the request is answered: "answered", "closed"
  // (the server closed the connection first), or "no answer" in 20 s.
  static std::string answered_whois(Client& client, const std::string& nick) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Frame> next = client.frames(1, 1s);
      if (next.empty()) {
        if (client.closed_within(0ms)) {
          return "closed";
        }
        continue;
      }
      if (next[0].type == 604 && next[0].payload.starts_with(nick + " ")) {
        return "answered";
      }
    }
    return "no answer";
  }
};

TEST_F(HostileInputTable, EverySessionGoesOnAfterEveryHostilePayloadOfEveryType) {
  const std::vector<TableRow> rows = client_message_rows();
  ASSERT_GT(rows.size(), 50U) << "the message table's rows were not read";
  const std::array<Sender, 6> senders{{{"uc", "x", false},
                                       {"uu", "x", true},
                                       {"AdaC", "e2e-secret", false},
                                       {"AdaU", "e2e-secret", true},
                                       {"EliC", "e2e-secret", false, kEliteLeavesOut},
                                       {"EliU", "e2e-secret", true, kEliteLeavesOut}}};
  std::array<std::vector<RowOutcome>, senders.size()> outcomes;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    workers.emplace_back([&, i] { outcomes.at(i) = run_rows(senders.at(i), rows); });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::size_t count = 0;
  for (const std::vector<RowOutcome>& sent : outcomes) {
    for (const RowOutcome& outcome : sent) {
      ++count;
      if (outcome.what != "answered") {
        ADD_FAILURE() << outcome.type << " (" << outcome.kind << ") | " << outcome.form << " | "
                      << outcome.route << " | " << outcome.sender << ": " << outcome.what;
      }
    }
  }
  EXPECT_GT(count, 0U);
  // Nothing was stored under a name made of what stood in for bytes that did not decode.
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM registered_channels WHERE instr(name, char(65533)) > 0"),
            "0");
  // Nor for a name no user can bear.
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM msgserv_messages WHERE length(CAST(recipient AS "
                         "BLOB)) > 50 OR instr(CAST(recipient AS BLOB), X'00') > 0"),
            "0");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM ban_entries WHERE length(CAST(username AS BLOB)) > "
                         "50 OR instr(CAST(username AS BLOB), X'00') > 0 OR length(CAST(ip_address "
                         "AS BLOB)) > 50 OR instr(CAST(ip_address AS BLOB), X'00') > 0"),
            "0");
}

} // namespace
} // namespace kestrum::e2e
