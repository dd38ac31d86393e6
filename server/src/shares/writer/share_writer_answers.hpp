#pragma once

// What the share writer answers beyond Applied, Stale or Failed: the writer requests
// whose result carries data (RootUpdate, IssueTakeover, ExpireHold, ClaimTakeover) carry
// an answer slot that the sender makes empty, the writer's batch fills inside the round,
// and the sender takes out after the reply Applied. A sender that finds its slot still
// empty after Applied reports its own answer-missing failure ("root-answer-missing",
// "issue-takeover-answer-missing", "expire-hold-answer-missing",
// "takeover-answer-missing"; each class transaction). A failed round stores nothing.
//
// ShareAnswerSlot is one lock around an optional answer; shared by the sender and the
// request (std::shared_ptr). Thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shares/catalogue/share_identity.hpp"

namespace kestrum {

template <class T>
class ShareAnswerSlot {
public:
  // Stores `answer`, replacing what was there.
  void fill(T answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The answer, leaving the slot empty; none when nothing was stored.
  [[nodiscard]] std::optional<T> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::nullopt);
  }

private:
  std::mutex mutex_;
  std::optional<T> answer_;
};

template <class T>
using SharedAnswerSlot = std::shared_ptr<ShareAnswerSlot<T>>;

template <class T>
[[nodiscard]] SharedAnswerSlot<T> make_share_answer_slot() {
  return std::make_shared<ShareAnswerSlot<T>>();
}


// One file to attach a root to, as the client named it.
struct ShareRootItem {
  std::string file_name;
  std::int64_t size = 0;
  ShareRoot root{};

  friend bool operator==(const ShareRootItem&, const ShareRootItem&) = default;
};

// Per attach item, in item order.
enum class ShareRootAttachStatus : std::uint8_t {
  Attached = 0,     // the file exists with that size; its root is now set
  NoSuchFile = 1,   // no such file in the session (or the session has no row)
  SizeMismatch = 2, // the stored size differs (or is negative); nothing changed
};

// RootUpdate: Clear answers Cleared (whether any file of the session had the root);
// Attach answers one status per item.
struct ShareRootsCleared {
  bool changed = false;
  friend bool operator==(const ShareRootsCleared&, const ShareRootsCleared&) = default;
};
using ShareRootUpdateAnswer = std::variant<ShareRootsCleared, std::vector<ShareRootAttachStatus>>;

// IssueTakeover: true when the token was stored on a new session row; false when the
// session had published (had a row) before, and nothing was written.
using ShareTakeoverIssueAnswer = bool;

// ExpireHold.
struct ShareHoldStillHeld {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0; // below 1000000000
  friend bool operator==(const ShareHoldStillHeld&, const ShareHoldStillHeld&) = default;
};
struct ShareHoldExpired {
  friend bool operator==(const ShareHoldExpired&, const ShareHoldExpired&) = default;
};
struct ShareHoldNotHeld {
  friend bool operator==(const ShareHoldNotHeld&, const ShareHoldNotHeld&) = default;
};
using ShareExpireHoldAnswer = std::variant<ShareHoldStillHeld, ShareHoldExpired, ShareHoldNotHeld>;

// A session's listing as its row keeps it (share_listing.hpp).
struct ShareListing {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t fingerprint = 0;

  friend bool operator==(const ShareListing&, const ShareListing&) = default;
};

// ClaimTakeover.
struct ShareTakenOver {
  // Of the moved session's rows.
  std::int64_t counted_files = 0;
  std::int64_t counted_bytes = 0;
  std::int64_t rows = 0;
  // The listing stored with the held session, for the client's own to be compared with.
  ShareListing listing;
  friend bool operator==(const ShareTakenOver&, const ShareTakenOver&) = default;
};
enum class ShareClaimRefusal : std::uint16_t {
  NoUsableHold = 1, // unknown token, another owner, incomplete listing, hold time reached
  NotHeld = 2,      // the token's session has not ended
  ClaimantHasShares = 3,
  ServerCapReached = 4, // the held session was released
};
using ShareClaimAnswer = std::variant<ShareTakenOver, ShareClaimRefusal>;

} // namespace kestrum
