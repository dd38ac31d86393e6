#pragma once

// Several real `kestrum serve` processes that link to each other over loopback, for the
// end-to-end tests of server links.
//
// Each server gets its own data root, seeded by SQL: the usual loopback settings under its
// own server name, console user name and server id, and an installation secret the
// fixture knows, so that it can seal the link passwords of the `linked_servers` rows it
// writes the way the server's store seals them, and a self-signed certificate the fixture
// makes and stores the same way, so a peer's row can pin its fingerprint before the
// server first starts. Rows are written while the server is stopped (the link
// configuration is read at start).
//
// Scripted peers (a socket that speaks the link login by hand) use `Client` with
// big-endian frames (link_frame_bytes).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/digests.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

struct LinkedServer {
  std::string name;        // its server name, as peers configure it
  std::string console;     // its console user name
  std::string server_id;   // the UUID of its server identity
  std::string secret;      // its installation secret (32 bytes)
  std::string fingerprint; // SHA-256 of its certificate, 64 lower-case hex digits
  std::filesystem::path scratch;
  std::filesystem::path root;
  unsigned short port = 0;
  // A program the server is started through, with its arguments before the server's
  // own command line (an absolute path first); empty: the server is started itself. The
  // program must end in the server's own process (exec it), so that signals reach it.
  std::vector<std::string> launcher;
  std::optional<ChildProcess> process;

  [[nodiscard]] std::filesystem::path database() const { return root / "main.sqlite"; }
  [[nodiscard]] std::string err() const { return process ? process->err_so_far() : std::string(); }
};

// How one server reaches a peer: the `linked_servers` row it keeps for it.
struct LinkRow {
  std::string password = "link-secret";        // what this server presents to the peer
  std::string remote_password = "link-secret"; // what the peer must present here
  bool pin = true;                             // the peer's fingerprint pinned
  std::optional<std::string> pin_override;     // a pin other than the peer's own
  bool auto_reconnect = true;
  int reconnect_seconds = 1; // the wait before a dropped link is dialled again
  std::string auth_mode = "password";
  // Seal the passwords under this secret instead of the server's own.
  std::optional<std::string> sealing_secret;
};

// The row through which a server dials a scripted peer: `password` both ways, no pin (the
// peer has no certificate), not dialled again once it drops.
LinkRow scripted_peer_row(const std::string& password);

// The line a server writes once its dial to `peer` has linked.
std::string dialled_line(const LinkedServer& peer);

// A scripted peer that answered its challenge: reads the 8001 that admits it, then frames
// until the server's 214 in a broadcast envelope (the end of the server's sync). False
// when either is missing (10 s for each frame).
bool admitted_through_sync_end(Client& peer);

// `plaintext` sealed as the server's store seals secrets under `secret`: AES-256-GCM,
// a random 12-byte nonce first, the 16-byte tag last.
std::string seal_for_server(const std::string& secret, const std::string& plaintext);

// The rows of a registered account `name` (id: 32 hex digits) at `level` on `server`,
// with the password "e2e-secret" hashed and also sealed under the server's secret, the
// form in which the initial sync can send it to a peer.
std::string sealed_registered_account_sql(const LinkedServer& server, const std::string& id_hex,
                                          const std::string& name, int level);

// `count` registered accounts "member00001" ... on `server` (stopped), each with the
// password "e2e-secret" sealed as the initial sync reads it, created at 1700000000 + its
// number.
std::string bulk_accounts_sql(const LinkedServer& server, int count);

// Waits until `part` occurs `count` times in what `server` wrote; false after `timeout`.
bool wait_for_count(const LinkedServer& server, const std::string& part, std::size_t count,
                    std::chrono::seconds timeout = std::chrono::seconds(60));

class LinkedServersTest : public ::testing::Test {
protected:
  // A new server called `name` (its console user is `console`), seeded and not yet
  // started; `login_timeout_ms` bounds each link login step.
  LinkedServer& add_server(const std::string& name, const std::string& console,
                           std::uint64_t login_timeout_ms = kTestLoginTimeoutMs);
  // Writes the row through which `from` (stopped) reaches `to`, dialled at 127.0.0.1 on
  // `to`'s port (or `port` when given).
  void configure_link(LinkedServer& from, const LinkedServer& to, const LinkRow& row,
                      std::optional<unsigned short> port = std::nullopt);
  // `from` dials `to` through `row`; `to` keeps a row for `from` without dialling it.
  void link(LinkedServer& from, LinkedServer& to, const LinkRow& row = {});
  void start(LinkedServer& server);
  // `count` new servers "a.example", "b.example", ... (consoles "AConsole", ...) in a line:
  // each dials the next, which keeps a row for it without dialling back.
  std::vector<LinkedServer*> add_line(std::size_t count);
  // Starts the servers of `line` (each dialling the next) from its far end back, so that
  // every dial finds its peer running, and waits until every dial has linked.
  void start_from_far_end(const std::vector<LinkedServer*>& line);
  // Lets the users of each of `servers` (stopped) open channels by joining them.
  static void allow_channel_creation(std::initializer_list<const LinkedServer*> servers);
  // Ends the server cleanly (SIGINT) and checks that it exited with 0.
  void stop(LinkedServer& server);

  // Stops every server still running; a failed test shows each one's output.
  void TearDown() override;

  std::deque<LinkedServer> servers_;
};

// North dialling south (each answering only through the other's dial), both letting
// their users open channels.
class NorthSouthLinkedTest : public LinkedServersTest {
protected:
  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    allow_channel_creation({north_, south_});
    link(*north_, *south_);
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

// The servers of a line (add_line) under the names its tests use: a_ dials b_, which
// dials c_ in a line of three (c_ stays null in a line of two).
class NamedLineTest : public LinkedServersTest {
protected:
  // Adds the line of `count` (2 or 3) servers and names them; the line, to start.
  std::vector<LinkedServer*> add_named_line(std::size_t count) {
    std::vector<LinkedServer*> line = add_line(count);
    a_ = line[0];
    b_ = line[1];
    c_ = count > 2 ? line[2] : nullptr;
    return line;
  }

  LinkedServer* a_ = nullptr;
  LinkedServer* b_ = nullptr;
  LinkedServer* c_ = nullptr;
};

// A line of three: a.example dials b.example; c.example dials b.example only when told
// (its administration's connect), and so stays apart from the other two until then. The
// users of all three may open channels.
class LaterLinkedLineTest : public LinkedServersTest {
protected:
  // The three servers and their links, seeded and not yet started.
  void add_later_line();
  // b and a started (a's dial linked), then c, apart.
  void start_later_line();
  // c dials b, through the administration API (answered 204; the link-up follows).
  void link_c_to_b();

  LinkedServer* a_ = nullptr;
  LinkedServer* b_ = nullptr;
  LinkedServer* c_ = nullptr;
};

// Logs `client` in on `server` as an unregistered `nick`, which must be accepted.
inline void log_in(Client& client, const std::string& nick, const LinkedServer& server) {
  ASSERT_EQ(login_answer(client, nick, "x"), 3) << server.err();
}

// alice and bob, logged in on south_ (added by the test): whatever goes wrong with its
// links, they must still reach each other.
class SouthUsersTest : public LinkedServersTest {
protected:
  // Logs alice and bob in on south_, which has started.
  void log_in_users() {
    alice_.emplace(south_->port);
    ASSERT_NO_FATAL_FAILURE(log_in(*alice_, "alice", *south_));
    bob_.emplace(south_->port);
    log_in(*bob_, "bob", *south_);
  }
  // A private message each way between alice and bob arrives.
  void users_still_chat() {
    using namespace std::chrono_literals;
    alice_->send(frame_bytes(205, "bob still here?"));
    EXPECT_EQ(bob_->frames(1, 10s), (std::vector<Frame>{{205, "alice still here?"}}));
    bob_->send(frame_bytes(205, "alice yes"));
    EXPECT_EQ(alice_->frames(1, 10s), (std::vector<Frame>{{205, "bob yes"}}));
  }

  LinkedServer* south_ = nullptr;
  std::optional<Client> alice_;
  std::optional<Client> bob_;
};

// The member nicks of `channel` as `client` is told them (830, which only members may
// ask); none for a channel the server does not know (any answer other than the list
// ends it).
std::vector<std::string> members_of(Client& client, const std::string& channel);

// The administration's row of `channel` on `server` (GET /api/v1/admin/channels) once it
// holds every one of `parts`; the last row read (or the whole answer) when 30 s pass
// first.
std::string channel_row_once(const LinkedServer& server, const std::string& channel,
                             const std::vector<std::string>& parts);

// Asks until `channel` has exactly `expected` as its members (in any order, each once),
// or 30 s have passed.
bool members_become(Client& client, const std::string& channel, std::vector<std::string> expected);

} // namespace kestrum::e2e
