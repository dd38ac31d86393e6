#pragma once

// The lines that answer searches and browses, framed for the requester:
//
//   201 search result   "<file name>" <checksum> <size> <bitrate> <frequency> <duration>
//                       <nick> <address> <link speed>[ <queue>][ <software>]
//   9275 root result    result "<file name>" <root hex> ... (as 201, no extras)
//   9275 hash proof     hash <root hex>   (after a 201, see append_hash_proof_frame)
//   212 browse result   <nick> "<file name>" 00000000000000000000000000000000 <size>
//                       <bitrate> <frequency> <duration>
//   213 browse end      <nick> <address>
//
// The file name and nick are written as they are (no escaping inside the quotes). The
// search checksum is 32 zeros; the root search writes the root as 64 lower-case hex
// digits. <address> is the owner's advertised IPv4 address in the protocol's number form
// when the requester is Moderator or above and the owner has one, else 0. <queue> is
// "n/a" without counters, else first + second - third (may be negative). <software> is
// written between double quotes when it holds a space, as "" when empty.
//
// The line is encoded strictly in the requester's text encoding: a character that CP932
// cannot hold fails the line (the caller skips that row), as does a payload over the
// session's limit. Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/user_level.hpp"
#include "encoding/cp932.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_query_rows.hpp"

namespace kestrum {

struct ShareQueueCounters {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
};

// What a result line shows of the session that holds the file.
struct ShareResultOwner {
  std::string_view nick;
  std::optional<std::uint32_t> ipv4; // the advertised address, protocol number form
  std::uint8_t link_speed = 0;
  std::string_view software;
  std::optional<ShareQueueCounters> queue;
};

struct ShareResultRequester {
  UserLevel level = UserLevel::User;
  bool utf8 = true;
  std::size_t max_payload = 0;
  bool with_queue = false;
  bool with_software = false;
};

// The file fields of a line; NULL figures are written as 0.
struct ShareResultFile {
  std::string_view file_name;
  std::uint64_t size = 0;
  ShareMediaFigures media;
};

using ShareResultError = std::variant<encoding::Cp932Error, protocol::FrameCodecError>;
[[nodiscard]] std::string error_text(const ShareResultError& error);

// The address a requester of `level` sees for `ipv4`.
[[nodiscard]] std::uint32_t shown_share_address(UserLevel level,
                                                std::optional<std::uint32_t> ipv4) noexcept;

// The queue figure: "n/a" without counters.
[[nodiscard]] std::string share_queue_figure(const std::optional<ShareQueueCounters>& queue);

// A result line in two steps, for a worker that writes many lines of few owners: the
// owner's part (" <nick> <address> <link speed>[ <queue>][ <software>]", already in the
// requester's encoding) once per owner, then each framed line appended to `out` after
// the bytes it holds, reusing its capacity. A failed append leaves `out` as it was; the
// file name's CP932 failure is the Cp932Error, a payload over the limit the
// FrameCodecError.
[[nodiscard]] std::expected<std::string, ShareResultError>
share_result_owner_text(const ShareResultOwner& owner, const ShareResultRequester& requester);
[[nodiscard]] std::expected<void, ShareResultError>
append_share_result_frame(std::string& out, std::uint16_t message_type, std::string_view prefix,
                          std::string_view checksum, const ShareResultFile& file,
                          std::string_view owner_text, const ShareResultRequester& requester);

// The browse line in two steps, as the search's: the nick's part ("<nick> ", in the
// requester's encoding) once per browse, then each framed line appended to `out` (left
// as it was on failure; the file name's CP932 failure is the Cp932Error).
[[nodiscard]] std::expected<std::string, ShareResultError> browse_result_prefix(std::string_view nick,
                                                                                bool utf8);
[[nodiscard]] std::expected<void, ShareResultError>
append_browse_result_frame(std::string& out, std::string_view prefix, const ShareResultFile& file, bool utf8,
                           std::size_t max_payload);

[[nodiscard]] std::expected<protocol::SharedBytes, ShareResultError>
encode_browse_end(std::string_view nick, std::uint32_t address, bool utf8, std::size_t max_payload);

// The hash proof line that follows a search result of a file with a known root, for a
// requester that asked for them: 9275 "hash <root hex>", appended to `out` (left as it
// was on failure).
[[nodiscard]] std::expected<void, ShareResultError>
append_hash_proof_frame(std::string& out, const ShareRoot& root, std::size_t max_payload);

// The root as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string share_root_hex(const ShareRoot& root);

} // namespace kestrum
