#pragma once

// The enforcement of a transfer flood verdict (transfer_request_limiter.hpp), run inside
// the session event that drew it (the transfer request and a queue request sent as a
// private message, with the reason "download flood"; the queue-limit command, "queue
// flood"):
//
//   0, 1  nothing.
//   2     demotion: the notice "Your user level is being set to <Leech>." (text 16, in the
//         flooder's encoding, lossily) is returned for the flooder's own session, and the
//         set-level command runs as the console user with the payload "<name> 0" (the
//         name strictly in the flooder's encoding; skipped when it cannot be written).
//         "KESTRUM_TRANSFER_FLOOD_DEGRADED demotion-rejected" when the command refuses.
//         A runtime without the command (the service always installs it) lowers the
//         user's live terminals to Leech directly (nothing stored, nothing relayed).
//   3     ban for the verdict's minutes (none written for 0 minutes): a ban of the name
//         with the reason "download flood ID:<name>" (315) or "queue flood ID:<name>"
//         (316), issued by "server: <server name>"; a new ban is told to the operators
//         subscribed to SBAN bans while the linked-ban notice switch is on. Lines:
//         "KESTRUM_TRANSFER_FLOOD_DEGRADED ban-store-unavailable" (no account database),
//         "... ban-write-failed" (no notice then). A new ban also goes to the linked
//         servers as link message 8022 (announce_flood_ban). Then, whatever happened to
//         the ban, each IPv4 terminal's address enters the per-minute address window
//         (while the reconnect cooldown is on) and every terminal of the flooder is
//         closed with departure mark 3.
// Returns the frame for the flooder's own session, if any.
//
// The runtime settings always come back with the block method (their normalisation
// keeps no other, and the settings page offers no other), so a running server draws only
// verdicts 0 and 1; verdicts 2 and 3 come from a limiter whose cell was given another
// method directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_context.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

struct SessionRuntime;

enum class FloodReason : std::uint8_t { Download = 0, Queue = 1 };

[[nodiscard]] boost::asio::awaitable<std::optional<protocol::SharedBytes>>
enforce_transfer_flood_limit(const SessionRuntime& runtime, TransferFloodVerdict verdict,
                             std::string flooder, FloodReason reason, bool utf8);

// The 8022 payload of a flood ban: the flooder, the server name, the length in seconds
// and the reason, each text a quoted protocol word, then "0".
[[nodiscard]] std::string flood_ban_link_payload(std::string_view flooder,
                                                 std::string_view server_name,
                                                 std::uint32_t minutes, std::string_view reason);

// A new flood ban of `minutes` minutes told: the operators subscribed to SBAN while the
// linked-ban notice switch is on, and the linked servers (8022) in every case.
[[nodiscard]] boost::asio::awaitable<void> announce_flood_ban(const SessionRuntime& runtime,
                                                              std::string flooder,
                                                              std::uint32_t minutes,
                                                              std::string reason);

// The enforcement that message delivery calls for a queue request sent as a private
// message: enforce_transfer_flood_limit with the reason "download flood" (the request
// asks for a download slot).
class DownloadFloodEnforcement final : public TransferFloodEnforcement {
public:
  [[nodiscard]] boost::asio::awaitable<std::optional<protocol::SharedBytes>>
  enforce(const SessionRuntime& runtime, TransferFloodVerdict verdict, std::string flooder,
          bool utf8) const override;
};

} // namespace kestrum
