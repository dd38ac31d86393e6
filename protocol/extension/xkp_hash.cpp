/*
 * Computes and checks the hash-tree roots that name files, and reads and writes the text lines
 * that carry them. XkpTreeHasher gathers one leaf per piece and folds them into a root;
 * verify_xkp_piece climbs from a single piece to the same root using its siblings, so both must
 * agree on pairing order and padding. The parsers cut a payload into views, check each part, and
 * copy names and data into the result only once they are accepted. The frame builder at the end
 * adds companion frames only when two sessions share a capability.
 */
#include "protocol/extension/xkp_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/space_words.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum::protocol {

namespace {

struct XkpDigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using XkpDigestContext = std::unique_ptr<EVP_MD_CTX, XkpDigestContextFree>;

// A failure here means the crypto library cannot run SHA-256 at all: a broken process,
// not bad input.
void xkp_require(int ok) {
  if (ok != 1)
    throw std::bad_alloc();
}

XkpDigestContext new_sha256_context() {
  // Owned from the start, so the context is freed if the initialisation below throws.
  XkpDigestContext context(EVP_MD_CTX_new());
  if (!context)
    throw std::bad_alloc();
  xkp_require(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr));
  return context;
}

XkpHash finish_sha256(EVP_MD_CTX* context) {
  // A SHA-256 digest is 32 bytes, which fills the array exactly, so the reported length is not
  // needed.
  XkpHash out{};
  unsigned int length = 0;
  xkp_require(EVP_DigestFinal_ex(context, out.data(), &length));
  return out;
}

// The field up to the next space and the rest after that space, when the field is not
// empty and at least one byte follows the space.
std::optional<std::pair<std::string_view, std::string_view>> xkp_field(std::string_view text) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
  if (!parts || parts->word.empty() || parts->rest.empty())
    return std::nullopt;
  return std::pair{parts->word, parts->rest};
}

} // namespace

XkpHash xkp_sha256(std::string_view bytes) {
  XkpHash out{};
  unsigned int length = 0;
  xkp_require(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr));
  return out;
}

XkpHash pair_digest(const XkpHash& left, const XkpHash& right) {
  std::array<char, 64> both{};
  std::memcpy(both.data(), left.data(), 32);
  std::memcpy(both.data() + 32, right.data(), 32);
  return xkp_sha256(std::string_view(both.data(), both.size()));
}

// Defined here so that the header does not depend on OpenSSL. The destructor and the moves are
// defaulted below this point because unique_ptr needs the complete type to delete it.
struct XkpTreeHasher::DigestState {
  XkpDigestContext context = new_sha256_context();
};

XkpTreeHasher::XkpTreeHasher() : piece_(std::make_unique<DigestState>()) {}
XkpTreeHasher::~XkpTreeHasher() = default;
XkpTreeHasher::XkpTreeHasher(XkpTreeHasher&&) noexcept = default;
XkpTreeHasher& XkpTreeHasher::operator=(XkpTreeHasher&&) noexcept = default;

// Stores the current piece's digest as the next leaf. A finalised context takes no more data until
// it is initialised again, so the restart must follow at once.
void XkpTreeHasher::close_piece() {
  leaves_.push_back(finish_sha256(piece_->context.get()));
  xkp_require(EVP_DigestInit_ex(piece_->context.get(), EVP_sha256(), nullptr));
  piece_bytes_ = 0;
}

void XkpTreeHasher::update(std::string_view bytes) {
  if (!piece_)
    piece_ = std::make_unique<DigestState>();
  while (!bytes.empty()) {
    // Never takes bytes past the end of the current piece. Feeding 20000 bytes to an empty hasher
    // takes 16384, closes a leaf, then takes the other 3616 and leaves that piece open.
    const std::size_t take = std::min(bytes.size(), kXkpPieceSize - piece_bytes_);
    xkp_require(EVP_DigestUpdate(piece_->context.get(), bytes.data(), take));
    piece_bytes_ += take;
    bytes.remove_prefix(take);
    // Closing as soon as a piece is full keeps piece_bytes_ below the piece size at the top of the
    // loop, so each pass takes at least one byte.
    if (piece_bytes_ == kXkpPieceSize)
      close_piece();
  }
}

std::optional<XkpHash> XkpTreeHasher::finish() {
  if (!piece_)
    piece_ = std::make_unique<DigestState>();
  // Closes a short last piece. When the file ends exactly on a piece boundary the count is 0, and
  // no leaf for an empty piece is added.
  if (piece_bytes_ > 0)
    close_piece();
  // Taking the leaves out empties the member, so the next file does not inherit them.
  std::vector<XkpHash> level = std::exchange(leaves_, {});
  if (level.empty())
    return std::nullopt;
  // Three leaves grow to four with one zero filler; a single leaf stays alone, skips the loop and
  // is itself the root.
  level.resize(std::bit_ceil(level.size()), XkpHash{});
  while (level.size() > 1) {
    // Works in place: parent k is written only after children 2k and 2k + 1 are read, and later
    // passes read higher slots only, so no child is overwritten before use.
    for (std::size_t k = 0; k < level.size() / 2; ++k)
      level[k] = pair_digest(level[2 * k], level[2 * k + 1]);
    level.resize(level.size() / 2);
  }
  return level.front();
}

bool verify_xkp_piece(const XkpHash& root, std::uint64_t size, std::uint64_t piece,
                      std::span<const XkpHash> siblings, std::string_view data) {
  // Size 0 must be refused before the subtraction below, where size - 1 would wrap round to the
  // largest 64-bit value.
  if (siblings.size() > kXkpMaxSiblings || size == 0)
    return false;
  // Index of the last piece: 40000 bytes give 39999 / 16384 = 2, so pieces 0 to 2 exist.
  const std::uint64_t last = (size - 1) / kXkpPieceSize;
  if (piece > last)
    return false;
  // Since piece is at most last, the product stays below size and cannot overflow or make the
  // difference wrap. For 40000 bytes, piece 2 must hold 40000 - 32768 = 7232 bytes.
  const std::uint64_t expected = std::min<std::uint64_t>(size - piece * kXkpPieceSize, kXkpPieceSize);
  if (data.size() != expected)
    return false;
  // The bit width of the last index is the depth of the padded tree: index 2 needs 2 bits,
  // matching the two levels above 4 leaves. For a one-piece file it is 0, so no siblings are
  // allowed.
  if (siblings.size() != static_cast<std::size_t>(std::bit_width(last)))
    return false;
  XkpHash node = xkp_sha256(data);
  for (std::size_t level = 0; level < siblings.size(); ++level) {
    // Bit `level` of the piece index tells which side the node is on. Piece 2 is binary 10: its
    // leaf is a left child, and the parent is then a right child. Swapping the order would give
    // another digest.
    node = ((piece >> level) & 1U) != 0 ? pair_digest(siblings[level], node)
                                        : pair_digest(node, siblings[level]);
  }
  return node == root;
}

std::string xkp_hash_to_hex(const XkpHash& hash) {
  return encoding::lower_hex(hash);
}

std::optional<XkpHash> parse_xkp_hash_hex(std::string_view text, XkpHexCase digits) noexcept {
  return encoding::parse_hex_bytes<std::tuple_size_v<XkpHash>>(text, digits);
}

std::optional<std::uint64_t> parse_xkp_decimal(std::string_view text) noexcept {
  return encoding::parse_decimal_digits(text, UINT64_MAX);
}

std::string format_reject_line(std::uint16_t code, std::optional<std::string_view> detail) {
  std::string line = "reject " + std::to_string(code);
  // An empty detail still writes a pair of quotes; only a missing one leaves them out.
  if (detail) {
    line += " \"";
    line += *detail;
    line += '"';
  }
  return line;
}

std::string format_removed_line(std::uint16_t reason, const XkpHash& root) {
  return "removed " + std::to_string(reason) + ' ' + xkp_hash_to_hex(root);
}

std::string format_end_line(const XkpHash& root, std::uint64_t count) {
  return "end " + xkp_hash_to_hex(root) + ' ' + std::to_string(count);
}

std::string format_challenge_line(const XkpHash& root, std::uint64_t piece) {
  return xkp_hash_to_hex(root) + ' ' + std::to_string(piece);
}

std::string format_hash_line(const XkpHash& root) { return "hash " + xkp_hash_to_hex(root); }

// Scans from left to right, with `at` on the next unread byte. The text `"my file" 5` gives the
// words `my file` and `5`. The views are valid only as long as the caller's text.
std::optional<std::vector<std::string_view>> split_attach_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    if (text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos || close == at + 1)
        return std::nullopt;
      // Refuses text stuck to a closing quote, such as `"a"b`, instead of splitting it into two
      // words.
      if (close + 1 < text.size() && text[close + 1] != ' ')
        return std::nullopt;
      tokens.push_back(text.substr(at + 1, close - at - 1));
      at = close + 1;
      continue;
    }
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (word.find('"') != std::string_view::npos)
      return std::nullopt;
    tokens.push_back(word);
    at = end;
  }
  // Empty text or nothing but spaces gives an empty list, not a failure, so callers that need a
  // word must check for that.
  return tokens;
}

std::optional<XkpHash> parse_find_request(std::string_view payload) noexcept {
  constexpr std::string_view kFind = "find ";
  if (!payload.starts_with(kFind))
    return std::nullopt;
  return parse_xkp_hash_hex(payload.substr(kFind.size()));
}

std::optional<HashRequest> parse_hash_request(std::string_view payload) {
  constexpr std::string_view kAttach = "attach ";
  // A payload with this prefix is settled here: a bad root fails the request and is not tried as
  // an attach.
  if (payload.starts_with("find ")) {
    const auto root = parse_find_request(payload);
    if (!root)
      return std::nullopt;
    return HashRequest{XkpFindRequest{*root}};
  }
  if (payload.size() <= kAttach.size() || !payload.starts_with(kAttach))
    return std::nullopt;
  const std::string_view list = payload.substr(kAttach.size());
  if (encoding::has_ascii_control(list))
    return std::nullopt;
  // The bytes are the UTF-8 form of U+FFFD, the character decoders put in place of bytes they
  // could not read. It is valid UTF-8, so it needs its own test.
  if (!encoding::is_valid_utf8(list) || list.find("\xEF\xBF\xBD") != std::string_view::npos)
    return std::nullopt;
  const auto tokens = split_attach_tokens(list);
  // An empty list passes the remainder test, as 0 % 3 is 0, so it is refused separately.
  if (!tokens || tokens->empty() || tokens->size() % 3 != 0)
    return std::nullopt;
  XkpAttachRequest request;
  request.entries.reserve(tokens->size() / 3);
  for (std::size_t i = 0; i < tokens->size(); i += 3) {
    const auto size = parse_xkp_decimal((*tokens)[i + 1]);
    const auto root = parse_xkp_hash_hex((*tokens)[i + 2]);
    // One bad triple refuses the whole request; entries already gathered are dropped.
    if (!size || *size == 0 || !root)
      return std::nullopt;
    request.entries.push_back(AttachEntry{std::string((*tokens)[i]), *size, *root});
  }
  return HashRequest{std::move(request)};
}

std::optional<ProofReply> parse_proof_reply(std::string_view payload, XkpHexCase digits) {
  constexpr std::string_view kAbsent = "absent ";
  constexpr std::string_view kProof = "proof ";
  if (payload.starts_with(kAbsent)) {
    const std::optional<encoding::WordAndRest> parts =
        encoding::split_first_word(payload.substr(kAbsent.size()));
    if (!parts)
      return std::nullopt;
    const auto root = parse_xkp_hash_hex(parts->word, digits);
    // The whole remainder must be digits, so a trailing space or a further field fails here.
    const auto piece = parse_xkp_decimal(parts->rest);
    if (!root || !piece)
      return std::nullopt;
    return ProofReply{XkpAbsentReply{*root, *piece}};
  }
  if (!payload.starts_with(kProof))
    return std::nullopt;
  std::string_view rest = payload.substr(kProof.size());
  const auto root_field = xkp_field(rest);
  if (!root_field)
    return std::nullopt;
  const auto piece_field = xkp_field(root_field->second);
  if (!piece_field)
    return std::nullopt;
  const auto count_field = xkp_field(piece_field->second);
  if (!count_field)
    return std::nullopt;
  const auto root = parse_xkp_hash_hex(root_field->first, digits);
  const auto piece = parse_xkp_decimal(piece_field->first);
  const auto count = parse_xkp_decimal(count_field->first);
  if (!root || !piece || !count)
    return std::nullopt;
  rest = count_field->second;
  // Every sibling takes 65 bytes: refuse a count the payload cannot hold before reserving.
  constexpr std::size_t kSiblingField = 65;
  // Dividing the bytes present avoids count * 65, which could overflow for a huge claimed count.
  // With 129 bytes left, a count of 1 passes and 2 does not.
  if (*count > rest.size() / kSiblingField)
    return std::nullopt;
  XkpPieceProof proof{*root, *piece, {}, {}};
  proof.siblings.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Index 64 is in range because the count check left 65 bytes for each remaining pass, and each
    // pass removes just that many.
    if (rest[64] != ' ')
      return std::nullopt;
    const auto sibling = parse_xkp_hash_hex(rest.substr(0, 64), digits);
    if (!sibling)
      return std::nullopt;
    proof.siblings.push_back(*sibling);
    rest.remove_prefix(kSiblingField);
  }
  // The data is everything after this one space, so it may hold spaces itself. Empty data is
  // refused by xkp_field, which makes a length of 0 impossible.
  const auto length_field = xkp_field(rest);
  if (!length_field)
    return std::nullopt;
  const auto length = parse_xkp_decimal(length_field->first);
  if (!length || *length != length_field->second.size())
    return std::nullopt;
  proof.data = std::string(length_field->second);
  return ProofReply{std::move(proof)};
}

std::vector<Frame> build_xkp_transfer_frames(const std::optional<XkpTransferState>& receiver,
                                             const std::optional<XkpTransferState>& subject,
                                             std::string_view payload) {
  std::vector<Frame> frames;
  if (!receiver || !subject)
    return frames;
  // Only capabilities both sides hold remain: masks 5 and 3 have just bit 0 in common, which is
  // enough to go on.
  const std::uint32_t common = receiver->capability_mask & subject->capability_mask;
  if ((common & 1U) == 0)
    return frames;
  std::string codes(payload);
  codes += ' ';
  codes += std::to_string(kXkpCapabilityHashFrames);
  frames.push_back(Frame{wire(MessageType::XkpCommonCodes), SharedBytes::freeze(std::move(codes))});
  // The two conditions look at different sessions: the receiver must keep a cell, and the subject
  // must have a fingerprint to send.
  if (receiver->has_fingerprint_cell && subject->fingerprint) {
    std::string line(payload);
    line += ' ';
    line += xkp_hash_to_hex(*subject->fingerprint);
    frames.push_back(
        Frame{wire(MessageType::XkpFingerprintLine), SharedBytes::freeze(std::move(line))});
  }
  return frames;
}

} // namespace kestrum::protocol
