#pragma once

// How the extension protocol names file contents, and the text lines that carry those
// names in its hash messages.
//
// A file of S bytes (S >= 1) is cut into pieces of 16384 bytes (the last one shorter);
// each piece's SHA-256 is a leaf. The leaves are padded with 32-zero-byte fillers up to
// the next power of two and paired level by level, parent = SHA-256(left || right), until
// one value is left: the file's root. A one-piece file's root is the SHA-256 of the file.
// An empty file has no root.
//
// Line grammar (SP = exactly one space; no terminator; HASH = 64 lower-case hex digits,
// high nibble first; numbers plain decimal):
//
//   find request    = "find" SP HASH                             ; exactly 69 bytes
//   attach request  = "attach" SP word-list                      ; triples: name size root
//   absent reply    = "absent" SP HASH SP piece
//   proof reply     = "proof" SP HASH SP piece SP count SP *(HASH SP) length SP data
//                     ; `count` siblings; `length` = the number of data bytes (>= 1)
//   reject line     = "reject" SP code [ SP DQUOTE detail DQUOTE ]
//   removed line    = "removed" SP reason SP HASH
//   end line        = "end" SP HASH SP count
//   challenge line  = HASH SP piece
//   hash line       = "hash" SP HASH
//
// In a word list, runs of spaces separate words; a word that starts with a double quote
// runs to the next double quote (spaces allowed, not empty, followed by a space or the
// end) and loses its quotes; an unquoted word holds no double quote.
//
// Everything here is a pure function of its arguments (the tree hasher excepted, which
// is a plain value owned by one caller): no I/O, no logging; parsers answer none for
// anything invalid and allocate at most in proportion to their input, never from a count
// or length the input claims. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/hex_digits.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

using XkpHash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kXkpPieceSize = 16384;
// The most siblings a piece check takes: a tree of 64 levels covers any 64-bit size.
inline constexpr std::size_t kXkpMaxSiblings = 64;

// SHA-256 of `bytes`.
[[nodiscard]] XkpHash xkp_sha256(std::string_view bytes);

// SHA-256 of the 64 bytes `left` then `right`: no prefix, no length.
[[nodiscard]] XkpHash pair_digest(const XkpHash& left, const XkpHash& right);

// Builds a root incrementally: `update` takes the file in any split; `finish` gives the
// root (none when nothing was fed) and leaves the hasher empty for a new file. Holds one
// piece's SHA-256 state and 32 bytes per finished piece. Not thread-safe; movable.
class XkpTreeHasher {
public:
  XkpTreeHasher();
  ~XkpTreeHasher();
  XkpTreeHasher(XkpTreeHasher&&) noexcept;
  XkpTreeHasher& operator=(XkpTreeHasher&&) noexcept;
  XkpTreeHasher(const XkpTreeHasher&) = delete;
  XkpTreeHasher& operator=(const XkpTreeHasher&) = delete;

  void update(std::string_view bytes);
  [[nodiscard]] std::optional<XkpHash> finish();

private:
  struct DigestState;
  void close_piece();

  std::unique_ptr<DigestState> piece_;
  std::size_t piece_bytes_ = 0;
  std::vector<XkpHash> leaves_;
};

// True exactly when `data` is piece `piece` of a file of `size` bytes whose root is
// `root`, proved by `siblings` (the leaf's neighbour first, then one per level up; a
// filler travels as 32 zero bytes). False for size 0, a piece past the end, a data length
// other than the piece's, a sibling count other than the tree's depth, or more than
// kXkpMaxSiblings siblings.
[[nodiscard]] bool verify_xkp_piece(const XkpHash& root, std::uint64_t size, std::uint64_t piece,
                                    std::span<const XkpHash> siblings, std::string_view data);

// Which hex digits a reader takes: lower case only (the lines above), or either case
// (the backup registry's proof answers).
using XkpHexCase = encoding::HexCase;

// 64 lower-case hex digits.
[[nodiscard]] std::string xkp_hash_to_hex(const XkpHash& hash);
// Exactly 64 characters of 0-9 or a-f (A-F too with Either); anything else is none.
[[nodiscard]] std::optional<XkpHash>
parse_xkp_hash_hex(std::string_view text, XkpHexCase digits = XkpHexCase::Lower) noexcept;
// One or more ASCII digits (leading zeros allowed) up to 2^64 - 1; anything else is none.
[[nodiscard]] std::optional<std::uint64_t> parse_xkp_decimal(std::string_view text) noexcept;

// --- Lines the server writes -----------------------------------------------------------

[[nodiscard]] std::string format_reject_line(std::uint16_t code,
                                             std::optional<std::string_view> detail = {});
[[nodiscard]] std::string format_removed_line(std::uint16_t reason, const XkpHash& root);
[[nodiscard]] std::string format_end_line(const XkpHash& root, std::uint64_t count);
[[nodiscard]] std::string format_challenge_line(const XkpHash& root, std::uint64_t piece);
[[nodiscard]] std::string format_hash_line(const XkpHash& root);

// --- Requests and replies the server reads ---------------------------------------------

struct AttachEntry {
  std::string name; // as sent, without the quotes of a quoted name
  std::uint64_t size = 0; // at least 1
  XkpHash root{};

  friend bool operator==(const AttachEntry&, const AttachEntry&) = default;
};

struct XkpFindRequest {
  XkpHash root{};
  friend bool operator==(const XkpFindRequest&, const XkpFindRequest&) = default;
};
struct XkpAttachRequest {
  std::vector<AttachEntry> entries; // in the order sent; never empty
  friend bool operator==(const XkpAttachRequest&, const XkpAttachRequest&) = default;
};
using HashRequest = std::variant<XkpFindRequest, XkpAttachRequest>;

// The words of an attach word list (views into `text`, quotes removed), or none when a
// quote is unclosed, empty or not followed by a space or the end, or an unquoted word
// holds a double quote.
[[nodiscard]] std::optional<std::vector<std::string_view>>
split_attach_tokens(std::string_view text);

// The root of a find request ("find", one space, 64 lower-case hex digits, nothing
// else), or none. Upper-case digits are refused like any other unreadable request (the
// session answers "reject 1"): lower case is the protocol's one text form of a root, and
// the answer's "end" line names the root in that form, so a client that matches answers
// by their text finds its own request in it.
[[nodiscard]] std::optional<XkpHash> parse_find_request(std::string_view payload) noexcept;

// A find or attach request, or none. An attach list must be free of control bytes and
// DEL, valid UTF-8 without U+FFFD, and whole triples with a size >= 1 and a valid root.
[[nodiscard]] std::optional<HashRequest> parse_hash_request(std::string_view payload);

struct XkpAbsentReply {
  XkpHash root{};
  std::uint64_t piece = 0;
  friend bool operator==(const XkpAbsentReply&, const XkpAbsentReply&) = default;
};
struct XkpPieceProof {
  XkpHash root{};
  std::uint64_t piece = 0;
  std::vector<XkpHash> siblings; // in the order sent
  std::string data;              // raw bytes, spaces included
  friend bool operator==(const XkpPieceProof&, const XkpPieceProof&) = default;
};
using ProofReply = std::variant<XkpAbsentReply, XkpPieceProof>;

// An absent or proof reply, or none. The sibling count and the data length are checked
// against the bytes actually present before anything is read or reserved. A reply for
// another root or piece still parses; matching it to a challenge is the caller's task.
// `digits` applies to the root and the siblings.
[[nodiscard]] std::optional<ProofReply>
parse_proof_reply(std::string_view payload, XkpHexCase digits = XkpHexCase::Lower);

// --- Companion frames of a relayed transfer ----------------------------------------------

// What a session contributes to the companion frames: its capability mask, whether it
// keeps a fingerprint cell, and the fingerprint that cell holds now (read by the caller
// under the cell's lock). A session without the hash extension has no state at all.
struct XkpTransferState {
  std::uint32_t capability_mask = 0;
  bool has_fingerprint_cell = false;
  std::optional<XkpHash> fingerprint;
};

// Capability code 9400 sits at bit 0 of the capability masks.
inline constexpr std::uint16_t kXkpCapabilityHashFrames = code_number(XkpCode::HashCapability);

// The frames that follow a relayed transfer or browse message `payload` to `receiver`
// about `subject`: none unless both have a state and share bit 0; then 9204 (payload,
// SP, "9400"), and 9206 (payload, SP, the subject's fingerprint) while the receiver keeps
// a cell and the subject has declared a fingerprint.
[[nodiscard]] std::vector<Frame>
build_xkp_transfer_frames(const std::optional<XkpTransferState>& receiver,
                          const std::optional<XkpTransferState>& subject, std::string_view payload);

} // namespace kestrum::protocol
