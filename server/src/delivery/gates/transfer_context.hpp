#pragma once

// TransferContext: what the transfer-request and direct-browse relays
// (transfer_request.hpp, direct_browse_relay.hpp) use beside the delivery service. Each
// member is a port that a subsystem above delivery implements;
// the service start fills the context once and the session runtime holds it. A null
// member is the port's documented default, so a context built empty relays every
// request the plain way:
//
//   membership gate  the channel memberships of a sender (the channel registry) and the
//                    live force-enter settings; null channels: memberships unreadable
//   points           TransferPointsHook (the points service); null: every request goes on
//   flood            TransferFloodCheck (the transfer-request limiter); null: allowed
//   enforcement      TransferFloodEnforcement (the flood measures of the login side), for
//                    the verdicts of queue requests sent as private messages; null: such
//                    a verdict only drops the request
//   consent          TransferConsentGate (the login consent store); null: never blocks
//   guild            GuildTransferRoad (the guild runtime); null: no user is reachable
//                    through the guild
//   browse gate      DirectBrowseGate; null: every browse goes on
//   file sizes       SharedFileSizeLookup (the share catalogue, CatalogueFileSizes);
//                    null: sizes read 0
//   operation events where `transfer.accepted` is recorded; empty: not recorded
//
// Every port is called from session-event tasks of many users at once and must be
// thread-safe; none is called while a delivery lock is held.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/directory/channel_membership_port.hpp"
#include "observability/counters.hpp"
#include "observability/operation_event_kind.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

struct SessionRuntime;

// The points check of a download request: none to go on, or the credit one channel
// message earns (the request is refused).
class TransferPointsHook {
public:
  virtual ~TransferPointsHook() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::int64_t>>
  check_download(std::string sender_nick) = 0;
};

// What the transfer-request flood limit makes of a request.
enum class TransferFloodKind : std::uint8_t {
  Allowed = 0,
  Blocked = 1, // the request is dropped
  Demote = 2,  // dropped, and the sender is set to Leech
  Ban = 3,     // dropped, and the sender is banned for `minutes`
};

// The verdict of the transfer-request flood limit.
struct TransferFloodVerdict {
  TransferFloodKind kind = TransferFloodKind::Allowed;
  std::uint32_t minutes = 0;

  friend bool operator==(const TransferFloodVerdict&, const TransferFloodVerdict&) = default;
};

class TransferFloodCheck {
public:
  virtual ~TransferFloodCheck() = default;
  // `exempt`: counted, never limited; `count`: whether this request counts at all.
  [[nodiscard]] virtual TransferFloodVerdict check(std::string_view sender_nick, bool exempt,
                                                   bool count) = 0;
};

// Carries out a flood verdict of Demote or Ban on `flooder`, who made the
// request; answers the frame for the flooder's own session, if any.
class TransferFloodEnforcement {
public:
  virtual ~TransferFloodEnforcement() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<protocol::SharedBytes>>
  enforce(const SessionRuntime& runtime, TransferFloodVerdict verdict, std::string flooder,
          bool utf8) const = 0;
};

// Whether a user's login consent state forbids transfers (false when consent is off).
class TransferConsentGate {
public:
  virtual ~TransferConsentGate() = default;
  [[nodiscard]] virtual bool blocks_transfer(std::string_view nick) const = 0;
};

// A guild peer's route to a user it relays: the peer's name and the relay data the peer
// gave for the user.
struct GuildUserRoute {
  std::string peer;
  std::string relay_data;
};

// One transfer message for a guild peer. The peer encodes it as its guild transfer
// message of the kind; `address`, `port` and `link_speed` travel with DownloadFirewall
// and UploadAccepted only.
struct GuildTransferMessage {
  protocol::TransferKind kind = protocol::TransferKind::Download;
  GuildUserRoute route;
  std::string sender_nick;
  std::string target_nick;
  std::string file_name;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint8_t link_speed = 0;
};

// One direct-browse request for a guild peer (`kind`: a DirectBrowseKind, Request or
// Accept).
struct GuildBrowseMessage {
  std::uint8_t kind = 0;
  std::string sender_nick;
  std::string target_nick;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// A queue-limit report for the guild peer that hosts the requester: who reports, about
// whom (the requester), which file, and the reporter's queue limit when it reads as a
// number.
struct GuildQueueLimitMessage {
  GuildUserRoute route;
  std::string reporter_nick;
  std::string requester_nick;
  std::string file_name;
  std::optional<std::uint64_t> limit;
};

class GuildTransferRoad {
public:
  virtual ~GuildTransferRoad() = default;
  // The route to a user the guild relays, none when no peer relays the nick.
  [[nodiscard]] virtual std::optional<GuildUserRoute> route_of(std::string_view nick) = 0;
  // Whether the route's peer is connected and offers the transfer capability.
  [[nodiscard]] virtual bool offers_transfers(const GuildUserRoute& route) = 0;
  // Queues the message to the peer within its byte budget (a peer that cannot take it
  // is disconnected); false when it was not sent.
  [[nodiscard]] virtual bool send_transfer(const GuildTransferMessage& message) = 0;
  // True when the guild peer of the nick took the browse request.
  [[nodiscard]] virtual bool relay_direct_browse(const GuildBrowseMessage& message) = 0;
  // True when the route's peer took the queue-limit report; a guild runtime that does
  // not carry reports takes none.
  [[nodiscard]] virtual bool relay_queue_limit(const GuildQueueLimitMessage& /*message*/) {
    return false;
  }
};

// Why a share-size lookup has no answer: the pool task that ran it failed (threw or was
// cancelled), or the catalogue's read failed; `text` is that failure's text.
struct SharedFileSizeError {
  enum class Kind : std::uint8_t { Task, Lookup };
  Kind kind = Kind::Lookup;
  std::string text;

  friend bool operator==(const SharedFileSizeError&, const SharedFileSizeError&) = default;
};

// The size in bytes of `file_name` in the share of the session `owner` as the share
// catalogue holds it: none when that session shares no such file. The catalogue is
// SQLite, so an implementation reads it off the caller's event loop (on the
// blocking-work pool) and resumes the caller on its own executor.
class SharedFileSizeLookup {
public:
  virtual ~SharedFileSizeLookup() = default;
  [[nodiscard]] virtual boost::asio::awaitable<
      std::expected<std::optional<std::uint64_t>, SharedFileSizeError>>
  shared_file_size(SessionHandle owner, std::string file_name) = 0;
};

// What may browse: asked with the sender's nick and level; false drops the request
// silently. The service installs none: a direct browse request is held to what a browse
// of a share list (211) is held to, the Leech refusal the relay makes itself, and no
// setting of this server restricts it further. The port stays for a rule that would.
class DirectBrowseGate {
public:
  virtual ~DirectBrowseGate() = default;
  [[nodiscard]] virtual bool admits(std::string_view sender_nick, UserLevel level) const = 0;
};

struct TransferContext {
  std::shared_ptr<ChannelMembershipPort> channels;
  // The live force-enter settings whose membership gate applies; none: no gate.
  std::optional<LockedCell<ForceEnterSettings>> force_enter;
  std::shared_ptr<TransferPointsHook> points;
  std::shared_ptr<TransferFloodCheck> flood;
  std::shared_ptr<const TransferFloodEnforcement> enforcement;
  std::shared_ptr<TransferConsentGate> consent;
  std::shared_ptr<GuildTransferRoad> guild;
  std::shared_ptr<DirectBrowseGate> browse_gate;
  // The share catalogue's file sizes for queue-limit reports; null: every size is 0.
  std::shared_ptr<SharedFileSizeLookup> file_sizes;
  OperationEventRecorder operation_events;
  // Counts each accepted transfer request; null: none counted.
  std::shared_ptr<ActivityHistory> activity;
};

} // namespace kestrum
