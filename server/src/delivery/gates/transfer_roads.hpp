#pragma once

// The parts of a transfer request's relay (transfer_request.hpp) that every road shares:
// the failure replies, the points and flood checks before a request leaves, and the two
// roads that leave this server: over a server link and through a guild peer.
//
// Failure replies (one per code; the first frame only for download requests):
//
//   code  first frame                                  error message (404) that follows
//   0     206: requested nick, quoted file name        "user <nick> is not online" (209, 210)
//   1     609: the sender's payload as received        the same as code 0
//   2     609                                          212 "Both users are behind a firewall"
//   3     609                                          185 naming the Leech level
//   4     609                                          66 "Join a channel before ..."
//   5     609                                          none
//   6     609                                          268 (203) or 269 (500) with the credit
//   7     609                                          213 "You cannot download your own ..."
//
// Texts are in the server's protocol language and the sender's encoding (lossily for
// codes 0, 1 and 4, strictly for the rest: a text that cannot be encoded is left out).
// A local sender gets them as its reply list; a sender behind a link gets them delivered
// to its location (download requests only) and the reply list is empty.
//
// Diagnostic lines (kind= the TransferKind name, outcome= the EgressOutcome name):
//   "KESTRUM_P2P_DELIVERY_DEGRADED error_id=remote-failure-delivery-failed kind= outcome=
//    target=" when a failure reply to a remote sender was not accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/egress/return_route_table.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "protocol/shares/transfer.hpp"

namespace kestrum {

using TransferFrames = std::vector<protocol::SharedBytes>;

enum class TransferFailure : std::uint8_t {
  NotOnline = 0,
  Ignored = 1,
  BothFirewalled = 2,
  Leech = 3,
  NoChannel = 4,
  Consent = 5,
  Points = 6,
  OwnShares = 7,
};

// A transfer request with owned fields: the raw fields as received (in the sender's
// encoding) and, once decoded, the other party's nick and the file name as text.
struct TransferMessage {
  protocol::TransferKind kind = protocol::TransferKind::Download;
  std::string nick_bytes;
  std::string file_bytes;
  std::string payload;
  std::string rest;
  std::string nick; // decoded
  std::string file; // decoded
};

// `bytes` in the other text encoding: unchanged when both agree, else decoded and encoded
// strictly; none when either step fails.
[[nodiscard]] std::optional<std::string> reencode_payload(bool from_utf8, bool to_utf8,
                                                          std::string_view bytes);

[[nodiscard]] TransferMessage transfer_message_of(const protocol::TransferRequest& request);
[[nodiscard]] bool is_download(protocol::TransferKind kind) noexcept;

// The flood verdict a request left for the runtime to enforce.
struct FloodVerdictSlot {
  std::string nick;
  TransferFloodVerdict verdict;
};

// What a relayed request comes to: the frames for the sender's own session and the
// flood verdict, when the limiter gave one.
struct TransferOutcome {
  TransferFrames frames;
  std::optional<FloodVerdictSlot> flood;
};

// The reply of a failure code (see the file comment); `credit` is code 6's.
[[nodiscard]] boost::asio::awaitable<TransferFrames>
reply_transfer_failure(const TransferRelay& relay, TransferFailure failure,
                       const SenderView& sender, const TransferMessage& message,
                       std::int64_t credit = 0);

// The points check before a request leaves: for a local sender at Leech or User level
// with a download request and no exemption, the points hook's refusal (the credit one
// channel message earns); none to go on.
[[nodiscard]] boost::asio::awaitable<std::optional<std::int64_t>>
check_transfer_points(const TransferRelay& relay, const SenderView& sender,
                      const TransferMessage& message);

// The flood limit of a local sender's 203 (exempt above User level or with the points
// exemption; the request counts unless a terminal of the target has the sender on its
// hotlist): whether the request is dropped, and the verdict for the runtime to enforce.
struct FloodCheck {
  bool dropped = false;
  std::optional<FloodVerdictSlot> slot;
};
[[nodiscard]] FloodCheck check_transfer_flood(const TransferRelay& relay, const SenderView& sender,
                                              const TransferMessage& message);

// Counts one accepted transfer, then records `transfer.accepted` (uploader, downloader,
// the file name's last path component, the route code as the topology: 0 local, 1 from a
// link, 2 to a link, 3 to a guild peer, 4 from a guild peer; the server of a downloader
// behind a link).
void record_transfer_accepted(const TransferRelay& relay, std::string_view uploader,
                              std::string_view downloader, std::string_view file_name,
                              std::uint8_t route_code, std::optional<std::string> server = std::nullopt);

// The link road: the request goes to `target_link` (or, when none, the link the
// directory names for the nick) re-encoded for the link. The outcome's frames are the
// failure reply (code 0) when it could not be sent, else empty.
[[nodiscard]] boost::asio::awaitable<TransferOutcome>
relay_transfer_over_link(const TransferRelay& relay, const SenderView& sender,
                         const TransferMessage& message,
                         std::optional<RemoteReturnRoute> target_link);

// The guild road through `route`: code 0 when not sent, else an empty list.
[[nodiscard]] boost::asio::awaitable<TransferOutcome>
relay_transfer_to_guild(const TransferRelay& relay, const SenderView& sender,
                        const TransferMessage& message, const GuildUserRoute& route);

} // namespace kestrum
