#pragma once

// Two real `kestrum serve` processes as a guild pair, north.example and south.example,
// each seeded before start with the other as a guild peer (its key sealed under the
// data root's installation secret, as the store seals it), dialling 127.0.0.1.
//
// A server dials its peers at once when it starts, so the one started first would find
// the other not yet listening and wait out its retry delay. South therefore reaches
// north through a pipe of the test's own: south's dial is accepted at once and its bytes
// are passed on as soon as north listens.
//
// The two-server fixture of the server-link tests does the same for classic links; the
// two should become one.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"

namespace kestrum::e2e {

// The SQL that stores `peer` (on 127.0.0.1:`port`) as a guild peer of the data root at
// `database`, its 32-byte key sealed as the store seals it; creates the installation
// secret when the root has none.
std::string guild_peer_sql(const std::filesystem::path& database, const std::string& peer,
                           unsigned short port, const std::string& key);

// Waits until the guild sessions of the server at `root` with `peer` have settled, as its
// operation log tells: each of its own dials has its outcome (connected, refused or
// failed) and exactly one session is up. Both servers dial at their start and the
// duplicate rule closes one session, so a pair is steady only once both say so. False
// after `limit`.
[[nodiscard]] bool wait_until_guild_settled(const std::filesystem::path& root, const std::string& peer,
                                            std::chrono::seconds limit = std::chrono::seconds(30));

// Accepts one connection on its own port and, once `target` accepts connections (and,
// when `gated`, once the gate is opened), passes bytes both ways until either side ends.
class GuildDelayedPipe {
public:
  explicit GuildDelayedPipe(unsigned short target, bool gated = false);
  ~GuildDelayedPipe();
  GuildDelayedPipe(const GuildDelayedPipe&) = delete;
  GuildDelayedPipe& operator=(const GuildDelayedPipe&) = delete;
  [[nodiscard]] unsigned short port() const noexcept { return port_; }
  void open() noexcept { open_ = true; }

private:
  void run();
  unsigned short target_;
  std::atomic<bool> open_;
  unsigned short port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The guild proof of `role` ("initiator" or "acceptor") over the handshake's transcript,
// as 64 lower-case hex digits.
struct GuildTranscript {
  std::string initiator;
  std::string acceptor;
  std::string initiator_nonce;
  std::string acceptor_nonce;
  std::string initiator_capabilities;
  std::string acceptor_capabilities;
  std::string initiator_abbreviation;
  std::string acceptor_abbreviation;
};
std::string guild_proof(const std::string& key, const std::string& role, const GuildTranscript& transcript);

// A scripted guild peer that dials a server, proves `key` as `name` and then speaks raw
// guild frames over `client`. `proved` says whether the server's own proof checked out.
struct ScriptedGuildPeer {
  ScriptedGuildPeer(unsigned short port, const std::string& name, const std::string& server, const std::string& key);
  Client client;
  bool proved = false;
  std::string refusal; // the frame that ended the handshake otherwise
};

class GuildPairTest : public ::testing::Test {
protected:
  struct Server {
    std::filesystem::path scratch;
    std::filesystem::path root;
    unsigned short port = 0;
    std::optional<ChildProcess> process;
    std::string err; // what it wrote, once stopped
  };

  // A further guild peer stored on north before it starts (its port closed: north's
  // dials fail), for a scripted peer that dials north itself.
  struct ExtraPeer {
    std::string name;
    std::string key;
  };

  // Starts south, then north, with the given keys (32 bytes each) for each other. When
  // `gated`, each side's dial to the other is held until `open_gates`, so users can log
  // in before any guild session exists. False (the failure already added) when either
  // did not start; the test must stop there, since the other may never have been run.
  [[nodiscard]] bool start_pair(const std::string& name, const std::string& north_key, const std::string& south_key,
                  bool gated = false);
  void open_gates();
  // start_pair with `key` on both sides, then waits until each side has its guild
  // session and south's own dial has settled as the duplicate.
  void start_connected_pair(const std::string& name, const std::string& key);
  // Waits until the server answers a login (a throwaway probe user that logs out at
  // once), trying again on a new connection while none is answered; false after
  // `limit`. A server that printed its version line may still be starting up.
  [[nodiscard]] bool wait_until_serving(const Server& server,
                                        std::chrono::seconds limit = std::chrono::seconds(60));
  // Logs `nick` in with a data port that answers the server's probe (a client without
  // one is firewalled, and two firewalled users are never paired for a transfer).
  void log_in(Client& client, const std::string& nick) {
    ASSERT_TRUE(client.connected());
    ASSERT_NE(login_answer(client, nick, "x", data_ports_.open()), -1);
  }
  // Stops one server (SIGINT), which must end cleanly; its output is then in `err`.
  void stop(Server& server);
  // Serves a server's data root (again, after stop); false, the failure added, when it
  // did not print its version line. A restarted north dials south at once; south, left
  // by north's normal close, waits for north to dial.
  [[nodiscard]] bool launch(Server& server);
  // Stops both, north first.
  void stop_pair();
  void TearDown() override;

  Server north_;
  Server south_;
  std::vector<ExtraPeer> north_extra_peers_;
  std::string both_servers_sql_; // run on both databases before they start
  std::optional<GuildDelayedPipe> pipe_;       // south's dial to north
  std::optional<GuildDelayedPipe> north_gate_; // north's dial to south, when gated
  LoopbackDataPorts data_ports_;
};

} // namespace kestrum::e2e
