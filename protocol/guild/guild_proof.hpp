#pragma once

// Guild proofs and capability texts: how two guild peers show each other that they hold
// the same shared key, and how they agree on what they exchange.
//
// Capability ids and words, in id order: 0 "chat", 1 "im", 2 "browse", 3 "search",
// 4 "xfer". A capability text is words joined by "," without spaces; "-" is the empty
// set. Reading a text ignores empty pieces and unknown words (words are matched whole
// and case-sensitively), so an unknown capability is never granted and never refused.
//
// Transcript (the bytes a proof is computed over), fields joined by single spaces:
//   label role initiator-name acceptor-name initiator-nonce acceptor-nonce version
//   initiator-capabilities acceptor-capabilities initiator-abbr acceptor-abbr
// `label` is kGuildTranscriptLabel; `role` is "initiator" or "acceptor" (the side whose
// proof it is); the two server names are lower-cased (ASCII A-Z only), every other field
// is the exact text that travelled in the hello and its reply.
//
// Proof: HMAC-SHA-256 over the transcript keyed with the shared key, written as 64
// lower-case hex digits. The key, the transcript and the proofs are secrets of the
// handshake: nothing here logs or keeps them. Pure and thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::protocol {

// The open label of every guild transcript; both ends of a connection must agree on it.
inline constexpr std::string_view kGuildTranscriptLabel = "GUILD1";

enum class CapabilityCode : std::uint8_t { Chat = 0, Im = 1, Browse = 2, Search = 3, Xfer = 4 };

// "chat", "im", "browse", "search", "xfer".
[[nodiscard]] std::string_view capability_word(CapabilityCode code) noexcept;
// "Chat", "Im", "Browse", "Search", "Xfer": the names the connection lines show.
[[nodiscard]] std::string_view capability_name(CapabilityCode code) noexcept;

// The words of `codes` in the list's order joined by ",", or "-" for none.
[[nodiscard]] std::string format_capabilities(std::span<const CapabilityCode> codes);
[[nodiscard]] bool capabilities_contain(std::string_view text, CapabilityCode code) noexcept;
// The capabilities both texts name, ascending, without repeats.
[[nodiscard]] std::vector<CapabilityCode> common_capabilities(std::string_view first,
                                                              std::string_view second);

enum class ProofRole : std::uint8_t { Initiator, Acceptor };

// The values both sides feed into the transcript, in transcript order (names as sent).
struct HandshakeContext {
  std::string_view initiator_name, acceptor_name;
  std::string_view initiator_nonce, acceptor_nonce;
  std::string_view initiator_capabilities, acceptor_capabilities;
  std::string_view initiator_abbr, acceptor_abbr;
  std::uint16_t version = 1;
};

// The proof of `role` over `context` under `key`: 64 lower-case hex digits. Empty only
// when the MAC cannot be computed at all (the crypto library is unusable); such a proof
// matches nothing.
[[nodiscard]] std::string compute_guild_proof(std::string_view key, ProofRole role,
                                              const HandshakeContext& context);

// HMAC-SHA-256 of `data` under `key` as 64 lower-case hex digits (empty when the crypto
// library is unusable): the MAC behind every proof.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equal texts, compared in time that depends only on their length.
[[nodiscard]] bool constant_time_equal(std::string_view first, std::string_view second) noexcept;

} // namespace kestrum::protocol
