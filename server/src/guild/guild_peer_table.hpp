#pragma once

// The guild service's peer table: one entry per configured guild peer, keyed by its host
// name in ASCII lower case (byte order). An entry holds the configuration copied from
// the store, the session slot (filled while a peer session is registered), and the dial
// state its outbound connector keeps: when it dials next, how often it failed, its last
// error and last close, and the wake-up through which anyone makes it decide again.
//
// Only the service touches the table, under its one lock, each time for one short step;
// the values here are what that lock guards. The shared parts (the wake-up bell, a
// session's close signal) are safe to use without it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/wake_bell.hpp"
#include "async/watch_value.hpp"
#include "guild/guild_failure.hpp"
#include "guild/guild_peer_sender.hpp"
#include "guild/guild_query_table.hpp"
#include "guild/guild_peer_store.hpp"
#include "protocol/guild/guild_close_reason.hpp"
#include "protocol/guild/guild_proof.hpp"

namespace kestrum {

enum class GuildDirection : std::uint8_t { Outbound, Inbound };

// "outbound" / "inbound": the operation log's words.
[[nodiscard]] std::string_view direction_word(GuildDirection direction) noexcept;
// "Outbound" / "Inbound": the connection lines' words.
[[nodiscard]] std::string_view direction_name(GuildDirection direction) noexcept;

// A request, put on a live session's close signal by other tasks, that the session end
// with this reason and detail.
struct PeerCloseRequest {
  protocol::GuildCloseReason reason;
  std::string detail;
  friend bool operator==(const PeerCloseRequest&, const PeerCloseRequest&) = default;
};
using PeerCloseSignal = WatchValue<std::optional<PeerCloseRequest>>;

// What a registered peer session leaves in its entry.
struct GuildPeerSession {
  std::uint64_t generation = 0;    // the attach generation: this session and no other
  std::uint64_t sequence = 0;      // registration order, for the duplicate rule
  std::string initiator_key;       // the dialling server's name in ASCII lower case
  GuildDirection direction = GuildDirection::Outbound;
  std::vector<protocol::CapabilityCode> capabilities;
  std::uint64_t connected_at = 0; // Unix seconds
  std::shared_ptr<PeerCloseSignal> close_signal;
  std::optional<GuildPeerSender> sender;
  std::vector<std::string> announced_cluster; // the peer's last cluster list (9008)
  // (sender, target as announced) -> private messages relayed in quiet mode whose
  // failure reports are absorbed instead of told to the sender.
  std::map<std::pair<std::string, std::string>, std::uint32_t> quiet_pairs;
  // The searches and browses this server relayed to the peer over this session.
  std::shared_ptr<GuildPendingQueries> pending_queries = std::make_shared<GuildPendingQueries>();
  // Set while the peer answers nothing past its ping deadline (guild_peer_answers.hpp):
  // it is asked no search or browse until it answers again.
  bool stalled = false;
};

struct GuildPeerEntry {
  StoredGuildPeer config; // hostname as stored, abbreviation, key, dial address, flags
  std::optional<std::uint64_t> next_retry_at; // Unix seconds of the next timed dial
  std::optional<GuildPeerSession> session;
  std::optional<GuildFailure> last_close;
  std::optional<std::string> last_error;
  std::shared_ptr<WakeBell> wake; // the connector's one wake-up
  std::uint32_t failure_count = 0; // saturating
  bool dialling = false;
  bool dialled_before = false;
  bool connect_now = false;
};

// What a successful handshake hands to admission.
struct GuildHandshakeOutcome {
  std::string peer_key;      // the peer's name in ASCII lower case: its table key
  std::string hostname;      // the peer's host name as registered
  std::string initiator_key; // the dialling server's name in ASCII lower case
  std::string abbreviation;  // as the peer sent it ("-": none)
  std::vector<protocol::CapabilityCode> capabilities; // both offered, ascending
  GuildDirection direction = GuildDirection::Inbound;
};

// What a connector copies out of its entry for one attempt: the entry's configuration.
using GuildDialConfig = StoredGuildPeer;

// The connector's next move.
struct OutboundStep {
  enum class Kind : std::uint8_t { DialNow, WaitForWake, WaitDelay, Stop };
  Kind kind = Kind::Stop;
  std::uint64_t delay_seconds = 0; // WaitDelay
  friend bool operator==(const OutboundStep&, const OutboundStep&) = default;
};

// The retry delay after `failures` consecutive failed attempts: 30 s for none or one,
// doubling per further failure, 600 s from the sixth on.
[[nodiscard]] std::uint64_t outbound_retry_delay(std::uint32_t failures) noexcept;

// After one of these close codes a peer is not dialled again by timer, only when woken:
// 2, 3, 5, 6, 7, 10 and 12 (repeating them would fail the same way).
[[nodiscard]] bool waits_for_wake_after(std::uint8_t close_code) noexcept;

// A copy of secret bytes (the peer table keeps its own; each copy is wiped on release).
[[nodiscard]] SecretBytes copy_secret(const SecretBytes& secret);

// The table key of a host name: ASCII lower case.
[[nodiscard]] std::string peer_key_of(std::string_view hostname);

} // namespace kestrum
