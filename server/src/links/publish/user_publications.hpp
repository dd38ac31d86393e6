#pragma once

// What the links are told of one local user, each publication built per dialect (in the
// order RozuzUdo, Vantrel, Kestrum) and flooded in 8003 envelopes from this server:
//
//   publish_user_update            the user record 8013, to every link
//   publish_user_record_filtered   the user record 8013, to the links of some dialects
//   publish_pending_user_update    the user state 8017, to every link (the coalesced
//                                  update queue_link_user_update asks for)
//   publish_remote_kick            8014 with the name, to every link
//   publish_user_state_update      the user state 8017 of a given state, to every link
//   publish_relayed_user_record    the user record 8013 of a user of another server
//                                  that this one speaks for (a guild user), to the
//                                  RozuzUdo24 and Kestrum links only
//
// Each answers true when the frames were queued or no link needed them, false when not;
// a failure of its own writes one "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=..."
// line first (online-read-task: the blocking read was lost; the sink's label; online-
// missing; online-encode, user-state-encode, user-update-encode). A registry refusal
// (an envelope over the frame limit) writes nothing here.
//
// These are job bodies: they run on the lifecycle relay (or in a caller's task when the
// relay is not there) and never hand off work themselves. The user is read on the
// blocking-work pool; the registry lock is taken only to look for a link and to queue,
// never across the read.

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "links/registry/dialect_broadcast.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/sync/registered_sync_records.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

enum class RecordPublication : std::uint8_t {
  Published,     // queued, or no link of those dialects
  UserNotOnline, // nothing written
  Failed,        // its line written
};

boost::asio::awaitable<bool> publish_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                                 std::string user_name);
boost::asio::awaitable<RecordPublication>
publish_user_record_filtered(std::shared_ptr<ServerLinkRuntime> runtime, std::string user_name,
                             LinkDialectSet dialects);
// True also for a user no longer online here. False without a local link identity.
boost::asio::awaitable<bool> publish_pending_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                                         std::string user_name);
// False without a local link identity. Synchronous: it reads nothing.
bool publish_remote_kick(ServerLinkRuntime& runtime, std::string_view user_name);
// The 8017 of `record`'s name and figures (its status counters below 0 are written as
// they are). False without a local link identity, and after the user-update-encode line
// for a name that cannot be written (empty, or holding a space). Synchronous.
bool publish_user_state_update(ServerLinkRuntime& runtime, const LifecycleSnapshot& record);

// The 8013 of `record` with an empty credential, this server as its origin and no point
// balance. False without a local link identity, after the guild-user-encode line for a
// record that cannot be written, or when the registry refuses. Synchronous.
bool publish_relayed_user_record(ServerLinkRuntime& runtime, const LifecycleSnapshot& record);

// ---- Records read ahead -------------------------------------------------------------
//
// A run of logins reads its users together and publishes each in its turn: one job on
// the blocking pool (one database connection) for the run instead of a round trip to the
// pool per user, started before the run ahead of it is published, so that the relay
// publishes one run while the next is read. Each publication sends what
// publish_user_update or publish_user_record_filtered would have sent for the user, and
// writes the same lines.

// One user whose record is read ahead: the full update (the record to every link) or the
// record to the wide dialects among `dialects`.
struct UserRecordRequest {
  std::string user_name;
  bool full_update = true;
  LinkDialectSet dialects = kEveryDialect; // the filtered form's dialects
};

// A request's read, published once.
struct ReadUserRecord {
  bool full_update = true;
  LinkDialectSet dialects = 0; // those told (the filtered form's wide ones)
  bool read = false;           // a link of those dialects was up: the user was read
  // Error: the line's error id (online-read-task when the read was lost).
  std::expected<std::optional<OnlineUserView>, std::string_view> view{};
};

// The reads of one run: started on construction (on the pool; in place without one,
// or when no link of the requested dialects is up, which needs no read).
class UserRecordReads {
public:
  UserRecordReads(const std::shared_ptr<ServerLinkRuntime>& runtime,
                  std::vector<UserRecordRequest> requests);

private:
  friend boost::asio::awaitable<std::vector<ReadUserRecord>> take_user_records(UserRecordReads reads);
  using Views = std::vector<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>>;

  std::vector<ReadUserRecord> records_;
  std::optional<OneShotReceiver<Views>> pending_; // the pool's answer for the records read
};

// The records of `reads`, one per request in order, once read.
boost::asio::awaitable<std::vector<ReadUserRecord>> take_user_records(UserRecordReads reads);

// The frames of a record read ahead, as publish_user_update (full) and
// publish_user_record_filtered (filtered) send them. Synchronous.
bool publish_read_user_update(ServerLinkRuntime& runtime, ReadUserRecord record);
RecordPublication publish_read_user_record(ServerLinkRuntime& runtime, ReadUserRecord record);

// Fills the runtime's two user publishers (queue_link_user_update and
// queue_link_user_sync) with publish_pending_user_update and publish_user_update.
void install_user_publishers(ServerLinkRuntime& runtime);

} // namespace kestrum
