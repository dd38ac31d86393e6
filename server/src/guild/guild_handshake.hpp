#pragma once

// The guild handshake: four messages that authenticate a fresh TCP connection between
// two guild peers before any other guild message flows on it.
//
//   initiator -> acceptor   9000 hello        versions, name, nonce, capabilities, abbr
//   acceptor  -> initiator  9001 hello reply  chosen version, name, nonce, capabilities, abbr
//   initiator -> acceptor   9002 proof        the initiator's proof
//   acceptor  -> initiator  9003 proof reply  the acceptor's proof
//
// The initiator proves first and the acceptor checks that proof before it sends its
// own, so an acceptor never shows a proof to a party that has not shown the key
// (protocol/guild/guild_proof.hpp has the transcript). Either side may end early with a
// close (9006). Both sides offer version 1 only and all five capabilities.
//
// Every failure is a GuildFailure (guild_failure.hpp) with the detail words below.
// Local failures carry the reason to send: the initiator sends that close itself, the
// acceptor leaves it to its caller (guild_inbound.hpp). Remote and network failures
// send nothing. No failure leaves state behind: the peer table is only read (the
// acceptor copies one entry, its key into SecretBytes that is wiped however the
// handshake ends, its time limit included), and only once the start-up peers load has
// ended (GuildService::peers_loaded). Nothing here writes a line or logs a key,
// a nonce, a proof or a transcript.
//
//   detail                        side       reason                  by
//   malformed-hello               acceptor   2 ProtocolViolation     local
//   local-server-name-unusable    both       12 HostNameMismatch     local
//   registered-as-link            acceptor   10 RegisteredAsLink     local
//   not-registered                acceptor   4 NotRegistered         local
//   disabled                      acceptor   7 PeerDisabled          local
//   cluster-ineligible            acceptor   14 ClusterIneligible    local
//   no-common-version             acceptor   3 VersionMismatch       local
//   random-unavailable            both       9 ResourceLimit         local
//   acceptor-name-mismatch        initiator  12 HostNameMismatch     local
//   chosen-version-out-of-range   initiator  3 VersionMismatch       local
//   unexpected-handshake-message  both       2 ProtocolViolation     local
//   malformed-handshake           both       2 ProtocolViolation     local
//   malformed-close               both       2 ProtocolViolation     local
//   proof-mismatch                both       5 AuthenticationFailed  local
//   handshake-read / -write       both       8 NoResponse            network
//   connect-failed                initiator  8 NoResponse            network
//   (the close's description)     both       the code received       remote
//
// Time limits are the callers': they race these coroutines against their clocks and
// drop them wherever they stand. The stream is the caller's and outlives the call.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "guild/guild_failure.hpp"
#include "guild/guild_peer_table.hpp"
#include "protocol/guild/guild_message.hpp"
#include "protocol/guild/guild_proof.hpp"

namespace kestrum {

class GuildService;

inline constexpr std::uint16_t kGuildVersion = 1;

// A close received where a handshake message was due.
struct ReceivedGuildClose {
  protocol::GuildCloseReason reason;
  std::string description;
};
using HandshakeRead = std::variant<protocol::GuildMessage, ReceivedGuildClose, GuildFailure>;

// Writes `message` as one frame (payload limit 65535); an unencodable message is
// invalid_argument and writes nothing. The message is encoded before the call returns.
//
// Pass a named message: under g++ 12 a temporary inside a co_await expression (the
// variant a single message converts to, too) can be destroyed wrongly, so the overload
// for one alternative builds the variant here instead of at the call.
[[nodiscard]] boost::asio::awaitable<std::expected<void, boost::system::error_code>>
write_handshake_message(boost::asio::ip::tcp::socket& stream, const protocol::GuildMessage& message);
template <class Message>
  requires(!std::same_as<Message, protocol::GuildMessage>)
[[nodiscard]] boost::asio::awaitable<std::expected<void, boost::system::error_code>>
write_handshake_message(boost::asio::ip::tcp::socket& stream, const Message& message) {
  return write_handshake_message(stream, protocol::GuildMessage(message));
}

// Reads one frame: a message of `expected_type`, a received close, or the failure
// ("handshake-read", "malformed-close", "malformed-handshake",
// "unexpected-handshake-message"), stamped at `now`.
[[nodiscard]] boost::asio::awaitable<HandshakeRead>
read_handshake_message(boost::asio::ip::tcp::socket& stream, std::uint16_t expected_type,
                       std::uint64_t now);

// A close with `reason` and no description, then the sending direction shut down; both
// errors ignored.
[[nodiscard]] boost::asio::awaitable<void> send_guild_close(boost::asio::ip::tcp::socket& stream,
                                                            protocol::GuildCloseReason reason);

// How either side reports a handshake that ended in `failure`: the line
//   KESTRUM_GUILD_HANDSHAKE_REFUSED direction=<inbound|outbound> [peer=<peer> (outbound)]
//       reason=<code> by=<by> detail=<detail>
// and the event "guild.refused", or "guild.failed" when the network failed, for `peer`.
void report_handshake_refusal(const GuildService& guild, GuildDirection direction, std::string_view peer,
                              const GuildFailure& failure);

// 16 random bytes as 32 lower-case hex digits; none when the random source fails.
[[nodiscard]] std::optional<std::string> new_handshake_nonce();

// The acceptor, after the caller has read the 9000 frame whose payload is `hello`.
[[nodiscard]] boost::asio::awaitable<std::expected<GuildHandshakeOutcome, GuildFailure>>
guild_handshake_accept(boost::asio::ip::tcp::socket& stream, std::string hello,
                       std::shared_ptr<GuildService> guild);

struct GuildInitiated {
  boost::asio::ip::tcp::socket stream;
  GuildHandshakeOutcome outcome;
};

// The initiator: dials the connect host (else the host name) at the port, then runs its
// side; on a local failure it sends the close before it returns.
[[nodiscard]] boost::asio::awaitable<std::expected<GuildInitiated, GuildFailure>>
guild_handshake_initiate(GuildDialConfig config, std::shared_ptr<GuildService> guild);

} // namespace kestrum
