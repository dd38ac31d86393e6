#pragma once

// Transfer messages. Clients transfer files directly between themselves; the server
// relays the requests and tells each side where the other is.
//
// Byte grammar (SP = 0x20, DQ = 0x22; tokens as tokenize_payload reads them; D is an
// unsigned decimal number without leading zeros):
//   203/500/608/609 in = nick SP filename [ SP ... ]   ; filename may be quoted
//   over a server link = origin-token <client payload> ; split after token 0
//   204/501 out = nick SP ip SP port SP DQ filename DQ SP checksum SP speed
//                 ; ip: D of the IPv4 address as one 32-bit number (not dotted);
//                 ; port: D, 16-bit; speed: D, 8-bit
//   206 out     = nick SP DQ filename DQ
//   607 out     = nick SP DQ filename DQ SP speed
//   609 out     = nick SP DQ filename DQ / text       ; text alone when no nick is given
//   203/500/608/609 out = nick SP rest               ; the relayed request
//
// Texts are written byte for byte (a quote inside a filename is not escaped). Decoded
// fields are views into the frame's payload. Builders return a bare Frame; the caller
// encodes it under the receiving connection's limit. When the two users' sessions use
// different text encodings, transcode_transfer_frame converts a reply before it is
// relayed. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/links/linked_form.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// The four requests; the value orders them as 203, 500, 608, 609.
enum class TransferKind : std::uint8_t {
  Download = 0,          // 203
  DownloadFirewall = 1,  // 500, the firewalled form
  UploadAccepted = 2,    // 608
  UploadFailed = 3,      // 609
};

// The message type of a request kind.
[[nodiscard]] std::uint16_t transfer_request_type(TransferKind kind) noexcept;

struct TransferRequest {
  TransferKind kind = TransferKind::Download;
  std::string_view nick;     // token 0
  std::string_view filename; // token 1, without quotes when it was quoted
  std::string_view payload;  // the whole payload
  // Everything from token 1 on (payload_tail_after_tokens(payload, 1)): quotes kept,
  // unless token 1 is quoted and ends the payload.
  std::string_view rest;

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// NotThisType for types other than 203, 500, 608 and 609; Malformed with fewer than two
// tokens or when no rest can be cut.
[[nodiscard]] DecodeOutcome<TransferRequest> decode_transfer_request(const Frame& frame);
// The link form: origin is token 0 of the relayed payload, the rest is decoded by
// decode_transfer_request. None for a type it does not take, a payload that does not
// split, or a rest that does not parse.
[[nodiscard]] std::optional<Linked<TransferRequest>>
decode_linked_transfer_request(const Frame& frame);

// Where the other side of a transfer can be reached, and what it offers.
struct TransferOffer {
  std::string_view nick;
  std::uint32_t ip = 0; // the IPv4 address as the session registry stores it
  std::uint16_t port = 0;
  std::string_view filename;
  std::string_view checksum;
  std::uint8_t link_speed = 0;
};

// A 204 or 501 frame (the caller picks the type) in the layout above.
[[nodiscard]] Frame build_transfer_offer(std::uint16_t message_type, const TransferOffer& offer);
// build_transfer_offer with 204, and with 501.
[[nodiscard]] Frame build_download_ack(const TransferOffer& offer);
[[nodiscard]] Frame build_alternate_download_ack(const TransferOffer& offer);

// A 206 frame: nick, a space, the filename between double quotes.
[[nodiscard]] Frame build_transfer_error(std::string_view nick, std::string_view filename);

// The payload of a transfer failure a user is told of (206, and 609 with a nick): a
// non-empty nick without spaces, one space, and the filename between double quotes to
// the end; none otherwise.
struct TransferFailure {
  std::string_view nick;
  std::string_view filename; // without its quotes

  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};
[[nodiscard]] std::optional<TransferFailure> parse_transfer_failure_payload(std::string_view payload);
// A 607 frame: nick, a space, the quoted filename, a space, the link speed.
[[nodiscard]] Frame build_upload_request(std::string_view nick, std::string_view filename,
                                         std::uint8_t link_speed);
// A 609 frame: the nick, a space and the quoted filename; without a nick, `text` alone,
// copied unchanged and unquoted.
[[nodiscard]] Frame encode_upload_refused(std::optional<std::string_view> nick,
                                          std::string_view text);
// A request frame of the kind's type: nick, one space, rest (written unchanged).
[[nodiscard]] Frame build_transfer_request(TransferKind kind, std::string_view nick,
                                           std::string_view rest);

// Converts a frame between sessions of different text encodings (flag set = UTF-8,
// clear = CP932). Equal flags return the frame unchanged (sharing its bytes). Otherwise
// the whole payload is decoded strictly in the source encoding and encoded strictly in
// the target encoding; when either step fails the result is none and the frame must not
// be relayed.
[[nodiscard]] std::optional<Frame> transcode_frame(const Frame& frame, bool source_utf8,
                                                   bool target_utf8);

// transcode_frame for a transfer frame relayed between sessions: only 204, 206, 501, 607,
// 609 and 642 are converted; any other type gives none.
[[nodiscard]] std::optional<Frame> transcode_transfer_frame(const Frame& frame, bool source_utf8,
                                                            bool target_utf8);

} // namespace kestrum::protocol
