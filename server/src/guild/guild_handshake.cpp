/*
 * Runs the opening exchange of a guild connection from either side: hello, hello reply, the
 * initiator's proof, then the acceptor's proof. Both sides build one context from the fields
 * exactly as sent and compute their proofs over it with the shared key, so a field changed on the
 * way makes the proofs differ. Messages are read and written one whole frame at a time, and a step
 * that fails ends the exchange with a GuildFailure. The initiating side sends the close for its
 * own local failures; the accepting side hands them back with the reason in to_send.
 */
#include "guild/guild_handshake.hpp"

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/hex_digits.hpp"
#include "guild/guild_peer_store.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::GuildCloseKind;

namespace guild_handshake_detail {
namespace {

std::string_view sent_abbr(const GuildIdentity& identity) {
  // The dash stands for an empty label on the wire, and it is also what goes into the proof
  // context.
  return identity.short_label.empty() ? std::string_view("-") : std::string_view(identity.short_label);
}

std::string local_capabilities() {
  using C = protocol::CapabilityCode;
  static constexpr std::array<C, 5> kOffered = {C::Chat, C::Im, C::Search, C::Browse, C::Xfer};
  return protocol::format_capabilities(kOffered);
}

// A message other than the one awaited, a close, or a read failure, as the failure the
// handshake ends with.
GuildFailure failure_of(HandshakeRead read, std::uint64_t now) {
  // The order matters to the record: a failure already made by the read is passed on as it is, and
  // a close becomes a remote failure. What is left is a message of another kind than the caller
  // wanted.
  if (auto* failure = std::get_if<GuildFailure>(&read)) {
    return std::move(*failure);
  }
  if (auto* close = std::get_if<ReceivedGuildClose>(&read)) {
    return GuildFailure::remote(close->reason, std::move(close->description), now);
  }
  return GuildFailure::local(GuildCloseKind::ProtocolViolation, "unexpected-handshake-message", now);
}

// The pointer leads into `read`, so it is good only while `read` lives and is not moved from.
// Callers pass `read` on to failure_of only when this gave null.
template <class Message> Message* message_of(HandshakeRead& read) {
  auto* message = std::get_if<protocol::GuildMessage>(&read);
  return message == nullptr ? nullptr : std::get_if<Message>(message);
}

// Whether the classic links hold `name`; any failure to ask counts as "not registered".
asio::awaitable<bool> registered_as_link(const GuildService& guild, std::string name) {
  if (!guild.database() || guild.pool() == nullptr) {
    co_return false;
  }
  // The job runs on the pool, so it owns its copy of the handle and the name instead of referring
  // to this coroutine.
  const Database db = *guild.database();
  auto job = [db, name = std::move(name)] { return is_registered_as_link(db, name); };
  try {
    const auto answer = co_await guild.pool()->run(std::move(job));
    // The answer only chooses which refusal an unknown peer gets, so a failed query costs the more
    // exact reason and never lets anyone in.
    co_return answer.has_value() && *answer;
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<std::expected<tcp::socket, DialError>> dial(const GuildService& guild, std::string host,
                                                          std::uint16_t port) {
  // A dialer set on the guild replaces the built-in one entirely, and then no pool is needed.
  // Without one, the pool is required by dial_outbound.
  if (guild.dialer()) {
    co_return co_await guild.dialer()(std::move(host), port);
  }
  if (guild.pool() == nullptr) {
    co_return std::unexpected(DialError{asio::error::no_recovery, "no resolver"});
  }
  co_return co_await dial_outbound(*guild.pool(), std::move(host), port);
}

} // namespace
} // namespace guild_handshake_detail

void report_handshake_refusal(const GuildService& guild, GuildDirection direction, std::string_view peer,
                              const GuildFailure& failure) {
  DiagnosticLine line("KESTRUM_GUILD_HANDSHAKE_REFUSED");
  line.field("direction", direction_word(direction));
  // An inbound refusal leaves the peer out of the line, but the event recorded below gets the name
  // in both directions.
  if (direction == GuildDirection::Outbound) {
    line.field("peer", peer);
  }
  line.field("reason", failure.reason).field("by", by_word(failure.by)).field("detail", failure.detail).emit();
  // Only network failures count as Failed. A close received from the peer is Refused, just like a
  // refusal by this server.
  const GuildEventKind kind = failure.by == GuildFailureBy::Network ? GuildEventKind::Failed : GuildEventKind::Refused;
  guild.record_peer_event(kind, peer, direction, failure);
}

std::optional<std::string> new_handshake_nonce() {
  std::array<unsigned char, 16> bytes{};
  // Anything but 1 means the bytes may not be random. The caller then refuses the handshake, since
  // a predictable nonce would let an old proof fit again. On success the 16 bytes become 32 hex
  // digits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  return encoding::lower_hex(bytes);
}

namespace guild_handshake_detail {
namespace {

asio::awaitable<std::expected<void, boost::system::error_code>>
write_frame(tcp::socket& stream, std::expected<protocol::SharedBytes, boost::system::error_code> frame) {
  // An encoding error arrives here as a value and is returned without touching the socket. The
  // frame is taken by value, so its bytes live in this coroutine until the write is done.
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  const std::string_view bytes = frame->view();
  // async_write completes with the whole buffer sent or with an error, so the count needs no
  // check.
  const auto [error, written] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                 asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(error);
  }
  co_return std::expected<void, boost::system::error_code>{};
}

} // namespace
} // namespace guild_handshake_detail

// Not a coroutine: the message is encoded before this returns.
asio::awaitable<std::expected<void, boost::system::error_code>>
write_handshake_message(tcp::socket& stream, const protocol::GuildMessage& message) {
  // Starts as an error and is replaced only when both the message and its frame were encoded; a
  // message too large for the wire therefore ends as invalid_argument. The awaitable returned
  // below refers to the stream, no longer to the message.
  std::expected<protocol::SharedBytes, boost::system::error_code> frame =
      std::unexpected(make_error_code(boost::system::errc::invalid_argument));
  if (const auto encoded = protocol::encode_guild_message(message, protocol::kWireMaxPayload)) {
    if (auto framed = protocol::encode_frame(encoded->type, encoded->payload, protocol::kWireMaxPayload)) {
      frame = std::move(*framed);
    }
  }
  return guild_handshake_detail::write_frame(stream, std::move(frame));
}

asio::awaitable<HandshakeRead> read_handshake_message(tcp::socket& stream, std::uint16_t expected_type,
                                                      std::uint64_t now) {
  std::array<unsigned char, protocol::kFrameHeaderSize> header{};
  // Reads exactly the header and then exactly the payload, so bytes the peer sends after this
  // frame stay in the socket for whoever reads next.
  const auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error || header_read != header.size()) {
    co_return GuildFailure::network("handshake-read", now);
  }
  // Both fields are little-endian: the bytes 05 00 2A 23 give length 5 and type 0x232A, which is
  // 9002. Two bytes hold at most 65535, and that bounds the payload string allocated below.
  const std::size_t length = header[0] | (static_cast<std::size_t>(header[1]) << 8);
  const auto type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
  std::string payload(length, '\0');
  if (length > 0) {
    const auto [error, read] =
        co_await asio::async_read(stream, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (error || read != length) {
      co_return GuildFailure::network("handshake-read", now);
    }
  }
  // Looked at before the expected type, because the peer may close at any step of the handshake.
  // Its reason then reaches the record instead of "unexpected-handshake-message".
  if (type == wire(protocol::MessageType::GuildClose)) {
    auto outcome = protocol::decode_guild_frame(type, payload);
    auto* message = std::get_if<protocol::GuildMessage>(&outcome);
    if (auto* close = message ? std::get_if<protocol::GuildClose>(message) : nullptr) {
      co_return ReceivedGuildClose{close->reason, std::move(close->description)};
    }
    co_return GuildFailure::local(GuildCloseKind::ProtocolViolation, "malformed-close", now);
  }
  // The type is compared before decoding, so a message that is out of turn is not parsed.
  if (type != expected_type) {
    co_return GuildFailure::local(GuildCloseKind::ProtocolViolation, "unexpected-handshake-message", now);
  }
  auto outcome = protocol::decode_guild_frame(type, payload);
  if (auto* message = std::get_if<protocol::GuildMessage>(&outcome)) {
    co_return std::move(*message);
  }
  co_return GuildFailure::local(GuildCloseKind::ProtocolViolation, "malformed-handshake", now);
}

asio::awaitable<void> send_guild_close(tcp::socket& stream, protocol::GuildCloseReason reason) {
  const protocol::GuildMessage close = protocol::GuildClose{reason, {}};
  (void)co_await write_handshake_message(stream, close);
  // Ends only the sending direction: the peer reads the close and then the end of the stream.
  // Errors are ignored because the connection is over in any case.
  boost::system::error_code ignored;
  (void)stream.shutdown(tcp::socket::shutdown_send, ignored);
}

// Takes a hello whose frame the caller has already read. A refusal is only returned from here,
// with no close written to the stream. The shared pointer is held by value and keeps the guild
// alive across the waits.
asio::awaitable<std::expected<GuildHandshakeOutcome, GuildFailure>>
guild_handshake_accept(tcp::socket& stream, std::string hello_payload, std::shared_ptr<GuildService> guild) {
  namespace d = guild_handshake_detail;
  const auto now = [&guild] { return guild->clock().unix_seconds(); };
  const auto refuse = [&](GuildCloseKind kind, std::string_view detail) {
    return std::unexpected(GuildFailure::local(kind, std::string(detail), now()));
  };

  auto decoded =
      protocol::decode_guild_frame(wire(protocol::MessageType::GuildHello), hello_payload);
  auto* message = std::get_if<protocol::GuildMessage>(&decoded);
  auto* hello = message ? std::get_if<protocol::GuildHello>(message) : nullptr;
  if (hello == nullptr) {
    co_return refuse(GuildCloseKind::ProtocolViolation, "malformed-hello");
  }
  const GuildIdentity identity = guild->local_identity();
  if (!protocol::is_valid_guild_name(identity.server_name)) {
    co_return refuse(GuildCloseKind::HostNameMismatch, "local-server-name-unusable");
  }
  // Peers are looked up by this key and not by the name as the peer spelled it.
  const std::string peer_key = peer_key_of(hello->srv);
  // Has to come before the lookup: a registered peer whose entry is not loaded yet would be
  // refused as not registered.
  co_await guild->peers_loaded();
  std::optional<GuildService::AcceptorPeer> peer = guild->acceptor_peer(peer_key);
  if (!peer) {
    if (co_await d::registered_as_link(*guild, hello->srv)) {
      co_return refuse(GuildCloseKind::RegisteredAsLink, "registered-as-link");
    }
    co_return refuse(GuildCloseKind::NotRegistered, "not-registered");
  }
  if (!peer->enabled) {
    co_return refuse(GuildCloseKind::PeerDisabled, "disabled");
  }
  if (guild->cluster_ineligible()) {
    co_return refuse(GuildCloseKind::ClusterIneligible, "cluster-ineligible");
  }
  // The overlap of the peer's range with the one version spoken here. If kGuildVersion were 2, an
  // offer of 1 to 3 gives low 2 and high 2, while 3 to 4 gives low 3 and high 2 and is refused.
  const std::uint16_t low = std::max<std::uint16_t>(hello->min_version, kGuildVersion);
  const std::uint16_t high = std::min<std::uint16_t>(hello->max_version, kGuildVersion);
  if (low > high) {
    co_return refuse(GuildCloseKind::VersionMismatch, "no-common-version");
  }
  const std::optional<std::string> nonce = new_handshake_nonce();
  if (!nonce) {
    co_return refuse(GuildCloseKind::ResourceLimit, "random-unavailable");
  }
  // Kept as a variable because the proof context below must use the very values that were sent,
  // the nonce above all.
  const protocol::GuildHelloReply reply{high, identity.server_name, *nonce, d::local_capabilities(),
                                        std::string(d::sent_abbr(identity))};
  if (!co_await write_handshake_message(stream, reply)) {
    co_return std::unexpected(GuildFailure::network("handshake-write", now()));
  }
  // The initiator's value comes first in each pair, then the acceptor's. The initiating side
  // builds it in the same order; a swap on one side alone would make every proof fail.
  const protocol::HandshakeContext context{hello->srv,          reply.srv,          hello->nonce,
                                           reply.nonce,         hello->capabilities, reply.capabilities,
                                           hello->abbr,         reply.abbr,          high};

  HandshakeRead read =
      co_await read_handshake_message(stream, wire(protocol::MessageType::GuildProof), now());
  auto* proof = d::message_of<protocol::GuildProof>(read);
  if (proof == nullptr) {
    co_return std::unexpected(d::failure_of(std::move(read), now()));
  }
  // The role keeps the two proofs apart although key and context are the same, so a peer cannot
  // pass by sending back the proof it was given.
  const std::string expected =
      protocol::compute_guild_proof(peer->key.view(), protocol::ProofRole::Initiator, context);
  // An empty result means that no proof could be computed; without this test an empty proof from
  // the peer would equal it. The constant-time comparison does not show by its duration how much
  // of a wrong proof was right.
  if (expected.empty() || !protocol::constant_time_equal(proof->proof, expected)) {
    co_return refuse(GuildCloseKind::AuthenticationFailed, "proof-mismatch");
  }
  // Computed only after the peer's proof has passed, so a caller without the key gets nothing
  // derived from it.
  const protocol::GuildProofReply own_proof{
      protocol::compute_guild_proof(peer->key.view(), protocol::ProofRole::Acceptor, context)};
  if (!co_await write_handshake_message(stream, own_proof)) {
    co_return std::unexpected(GuildFailure::network("handshake-write", now()));
  }
  // The third field is the initiator's key, here the peer's and on the dialling side its own. When
  // A dials B, both ends hold A's key there.
  co_return GuildHandshakeOutcome{peer_key,
                                  std::move(peer->hostname),
                                  peer_key,
                                  hello->abbr,
                                  protocol::common_capabilities(reply.capabilities, hello->capabilities),
                                  GuildDirection::Inbound};
}

namespace guild_handshake_detail {
namespace {

// The initiator's exchange over a connected stream; local failures not yet sent.
asio::awaitable<std::expected<GuildHandshakeOutcome, GuildFailure>>
initiate_over(tcp::socket& stream, const GuildDialConfig& config, const GuildService& guild) {
  const auto now = [&guild] { return guild.clock().unix_seconds(); };
  const auto refuse = [&](GuildCloseKind kind, std::string_view detail) {
    return std::unexpected(GuildFailure::local(kind, std::string(detail), now()));
  };
  const GuildIdentity identity = guild.local_identity();
  // Checked before anything is written, since the acceptor could not find this server under an
  // unusable name.
  if (!protocol::is_valid_guild_name(identity.server_name)) {
    co_return refuse(GuildCloseKind::HostNameMismatch, "local-server-name-unusable");
  }
  const std::optional<std::string> nonce = new_handshake_nonce();
  if (!nonce) {
    co_return refuse(GuildCloseKind::ResourceLimit, "random-unavailable");
  }
  // The lowest and the highest version are the same, so the reply has just one acceptable choice,
  // which is tested below.
  const protocol::GuildHello hello{kGuildVersion, kGuildVersion, identity.server_name, *nonce,
                                   local_capabilities(), std::string(sent_abbr(identity))};
  if (!co_await write_handshake_message(stream, hello)) {
    co_return std::unexpected(GuildFailure::network("handshake-write", now()));
  }
  HandshakeRead read =
      co_await read_handshake_message(stream, wire(protocol::MessageType::GuildHelloReply), now());
  auto* reply = message_of<protocol::GuildHelloReply>(read);
  if (reply == nullptr) {
    co_return std::unexpected(failure_of(std::move(read), now()));
  }
  // Compared by key, so spellings that give the same key match. It comes before the proof is
  // computed, so a server answering under another name gets nothing made with this peer's key.
  if (peer_key_of(reply->srv) != peer_key_of(config.hostname)) {
    co_return refuse(GuildCloseKind::HostNameMismatch, "acceptor-name-mismatch");
  }
  if (reply->version != kGuildVersion) {
    co_return refuse(GuildCloseKind::VersionMismatch, "chosen-version-out-of-range");
  }
  // Same order as on the accepting side; the own values come first here because this side is the
  // initiator.
  const protocol::HandshakeContext context{hello.srv,          reply->srv,          hello.nonce,
                                           reply->nonce,       hello.capabilities,  reply->capabilities,
                                           hello.abbr,         reply->abbr,         reply->version};
  const protocol::GuildProof proof{
      protocol::compute_guild_proof(config.key.view(), protocol::ProofRole::Initiator, context)};
  if (!co_await write_handshake_message(stream, proof)) {
    co_return std::unexpected(GuildFailure::network("handshake-write", now()));
  }
  HandshakeRead answer =
      co_await read_handshake_message(stream, wire(protocol::MessageType::GuildProofReply), now());
  auto* their_proof = message_of<protocol::GuildProofReply>(answer);
  if (their_proof == nullptr) {
    co_return std::unexpected(failure_of(std::move(answer), now()));
  }
  const std::string expected =
      protocol::compute_guild_proof(config.key.view(), protocol::ProofRole::Acceptor, context);
  // The same guard as on the accepting side, this time for the acceptor's role. Until it passes,
  // the other end has not shown that it holds the key.
  if (expected.empty() || !protocol::constant_time_equal(their_proof->proof, expected)) {
    co_return refuse(GuildCloseKind::AuthenticationFailed, "proof-mismatch");
  }
  // Named after the configured host and not after the name in the reply; the two have equal keys
  // by now. The own capabilities are passed first, as on the accepting side.
  co_return GuildHandshakeOutcome{peer_key_of(config.hostname),
                                  config.hostname,
                                  peer_key_of(identity.server_name),
                                  reply->abbr,
                                  protocol::common_capabilities(hello.capabilities, reply->capabilities),
                                  GuildDirection::Outbound};
}

} // namespace
} // namespace guild_handshake_detail

asio::awaitable<std::expected<GuildInitiated, GuildFailure>>
guild_handshake_initiate(GuildDialConfig config, std::shared_ptr<GuildService> guild) {
  // connect_host changes only where the dial goes. The name the acceptor must answer with is still
  // config.hostname.
  std::string host = config.connect_host ? *config.connect_host : config.hostname;
  auto dialled = co_await guild_handshake_detail::dial(*guild, std::move(host), config.port);
  if (!dialled) {
    co_return std::unexpected(GuildFailure::network("connect-failed", guild->clock().unix_seconds()));
  }
  // Stays in this coroutine while initiate_over works on it by reference, and is moved out only
  // after that has finished. On a failure it closes when this returns.
  tcp::socket stream = std::move(*dialled);
  auto outcome = co_await guild_handshake_detail::initiate_over(stream, config, *guild);
  if (!outcome) {
    // Set for local failures only: after a received close or a broken connection, nothing more is
    // sent.
    if (outcome.error().to_send) {
      co_await send_guild_close(stream, *outcome.error().to_send);
    }
    co_return std::unexpected(std::move(outcome.error()));
  }
  co_return GuildInitiated{std::move(stream), std::move(*outcome)};
}

} // namespace kestrum
