#pragma once

// ShareWriterRequest: one change queued to the share writer (share_writer.hpp), the only
// writer of the share catalogue. A request is an optional one-shot reply sender and a
// command; every request that the share runtime sends carries a reply, the writer's own
// Shutdown does not.
//
// The commands, numbered (the variant index is the number), with the queue the writer
// sorts them into, their weight in a round, and whether the writer first checks that
// the session is still current (share_session_table.hpp):
//   0 Shutdown         held slot   -                        no
//   1 EndSession       control     1                        no
//   2 AddCounts        control     1                        yes
//   3 RemoveAllShares  per session 1000                     only when not detached
//   4 PublishChunk     per session end - start, at least 1  yes
//   5 RootUpdate       Clear: per session, 1; Attach: background, items (at least 1); yes
//   6 IssueTakeover    control     1                        yes
//   7 HoldSession      control     1                        no
//   8 ExpireHold       control     1                        no
//   9 PromoteChunk     per session 1000                     no
//  10 ClaimTakeover    control     1                        yes
// Shutdown never joins a round. PromoteChunk is made only by the writer's batch, as the
// continuation of HoldSession or of an earlier PromoteChunk; RemoveAllShares is sent by
// share tasks and also made by the batch (detached) after EndSession.
//
// The reply says only Stale (the session was not current; nothing applied), Failed (the
// round failed: its class and step; rolled back unless the failure came after the
// commit) or Applied (the request and every continuation made from it committed;
// a Shutdown is answered Applied when the writer stops). Data comes back through the
// request's answer slot (share_writer_answers.hpp). A request dropped unanswered (the
// writer ended) closes its reply channel, which the sender reports as
// "share-writer-queue-closed".
//
// Values; a request moves through the queue to the writer thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/one_shot.hpp"
#include "protocol/shares/share_text.hpp"
#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/writer/share_observer.hpp"
#include "shares/writer/share_spool_operation.hpp"
#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

struct ShareWriterReply {
  enum class Kind : std::uint8_t { Stale = 0, Failed = 1, Applied = 2 };
  Kind kind = Kind::Applied;
  ShareStepFailure failure; // Failed

  friend bool operator==(const ShareWriterReply&, const ShareWriterReply&) = default;
};

using ShareWriterReplySender = OneShotSender<ShareWriterReply>;
using ShareWriterReplyReceiver = OneShotReceiver<ShareWriterReply>;

// The cursor before a session's first row (created_sequence is never below 0).
inline constexpr std::int64_t kShareCursorStart = std::numeric_limits<std::int64_t>::min();

// A not-added notice for the share observer.
struct ShareNotAddedItem {
  ShareRefusalKind kind = ShareRefusalKind::ServerCap;
  std::string file_name;
  friend bool operator==(const ShareNotAddedItem&, const ShareNotAddedItem&) = default;
};

// The share limit settings: absent, or the largest count.
struct ShareCaps {
  std::optional<std::uint64_t> per_user_cap;
  std::optional<std::uint64_t> server_total_cap;
};

// A duration of whole seconds and nanoseconds.
struct ShareHoldDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

using ShareToken = protocol::ShareToken;

namespace share_command {

struct Shutdown {};
struct EndSession {
  ShareOwnerKey owner;
  SessionHandle session;
};
struct AddCounts {
  std::vector<ShareNotAddedItem> items;
  SessionHandle session;
  std::int64_t files_delta = 0;
  std::int64_t bytes_delta = 0;
};
struct RemoveAllShares {
  ShareOwnerKey owner;
  SessionHandle session;
  bool detached = false;
};
struct PublishChunk {
  ShareOwnerKey owner;
  SharedSpoolEntries spool;
  SessionHandle session;
  std::size_t start = 0;
  std::size_t end = 0; // start <= end <= spool size
};
struct RootClear {
  ShareRoot root{};
};
struct RootAttach {
  std::vector<ShareRootItem> items;
};
struct RootUpdate {
  std::variant<RootClear, RootAttach> change;
  SharedAnswerSlot<ShareRootUpdateAnswer> answer;
  SessionHandle session;
};
struct IssueTakeover {
  ShareOwnerKey owner;
  SharedAnswerSlot<ShareTakeoverIssueAnswer> answer;
  SessionHandle session;
  ShareToken token{};
};
struct HoldSession {
  ShareOwnerKey owner;
  SessionHandle session;
  ShareHoldDuration hold;
};
struct ExpireHold {
  ShareOwnerKey owner;
  SharedAnswerSlot<ShareExpireHoldAnswer> answer;
  SessionHandle session;
};
struct PromoteChunk {
  ShareOwnerKey owner;
  SessionHandle session;
  std::int64_t cursor = kShareCursorStart; // rows after it are promoted next
};
struct ClaimTakeover {
  ShareCaps caps;
  ShareOwnerKey claimant;
  std::shared_ptr<std::atomic<std::uint64_t>> admitted_files; // the runtime-wide count
  SharedAnswerSlot<ShareClaimAnswer> answer;
  ShareToken token{};
  SessionHandle session; // the claiming session
};

} // namespace share_command

using ShareWriterCommand =
    std::variant<share_command::Shutdown, share_command::EndSession, share_command::AddCounts,
                 share_command::RemoveAllShares, share_command::PublishChunk,
                 share_command::RootUpdate, share_command::IssueTakeover,
                 share_command::HoldSession, share_command::ExpireHold, share_command::PromoteChunk,
                 share_command::ClaimTakeover>;

struct ShareWriterRequest {
  std::optional<ShareWriterReplySender> reply;
  ShareWriterCommand command;
};

// Where a request waits in the writer until it joins a round.
enum class ShareWriterLane : std::uint8_t { Held, Control, PerSession, Background };

[[nodiscard]] ShareWriterLane share_writer_lane(const ShareWriterCommand& command) noexcept;
// The request's weight in a round (0 for Shutdown, which never joins one).
[[nodiscard]] std::uint64_t share_writer_weight(const ShareWriterCommand& command) noexcept;
// The session a request names; none for Shutdown.
[[nodiscard]] std::optional<SessionHandle>
share_writer_session(const ShareWriterCommand& command) noexcept;
// Whether the writer answers the request Stale when its session is not current.
[[nodiscard]] bool share_writer_checks_staleness(const ShareWriterCommand& command) noexcept;

// Sends `reply` when the request carries a sender; the request keeps its command.
void answer_share_writer_request(ShareWriterRequest& request, ShareWriterReply reply);

} // namespace kestrum
