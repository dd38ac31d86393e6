#pragma once

// SessionRegistryError: the error of every session registry operation. A plain enum;
// its numeric values 0 to 15 are fixed (the shutdown flush reports an error by its
// number). error_text() gives the fixed English display text, error_debug() the variant
// name.
//
// LockPoisoned is kept for its number: the registry's locks are std::mutex, which a
// failing holder releases as usual, so no operation produces it.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class SessionRegistryError : std::uint8_t {
  UsernameUnavailable = 0,        // "username is already reserved or online"
  SessionIdInUse = 1,             // "session id is already registered"
  ReservationNotFound = 2,        // "session reservation was not found"
  AlreadyCommitted = 3,           // "session reservation was already committed"
  IdentityUsernameMismatch = 4,   // "committed identity does not match the reserved username key"
  GenerationExhausted = 5,        // "session generation space is exhausted"
  LockPoisoned = 6,               // "session registry lock is poisoned"
  MembershipCleanupFailed = 7,    // "channel membership cleanup failed"
  SnapshotLimitExceeded = 8,      // "session snapshot exceeds the configured limit"
  TransferCountersUnavailable = 9, // "session transfer counters have not been observed"
  CleanupInProgress = 10,         // "session cleanup is already in progress"
  TransferPersistenceFailed = 11, // "session transfer counters could not be persisted"
  CleanupWorkerUnavailable = 12,  // "session cleanup retry worker is unavailable"
  LifecycleBackpressure = 13,     // "session lifecycle event capacity is unavailable"
  ConnectionLimitReached = 14,    // "source IP connection limit reached"
  NewLoginRateLimitReached = 15,  // "new login rate limit reached"
  // A delegated change was made here but the linked servers could not be told.
  LinkPropagationFailed = 16,     // "the change could not be told to the linked servers"
};

[[nodiscard]] std::string_view error_text(SessionRegistryError error) noexcept;
[[nodiscard]] std::string_view error_debug(SessionRegistryError error) noexcept;

} // namespace kestrum
