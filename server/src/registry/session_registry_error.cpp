/*
 * Turns a registry error into a fixed display sentence or its variant name by using the enum's
 * number as an index into one constant table. Both public functions go through the same
 * bounds-checked lookup and differ only in the column they read and in their fallback text.
 */
#include "registry/session_registry_error.hpp"

namespace kestrum {
namespace {

// Both views point at string literals, so callers may keep them for the whole run.
struct ErrorTexts {
  std::string_view text;
  std::string_view debug;
};

// Indexed by the variant's number.
constexpr ErrorTexts kTexts[] = {
    {"username is already reserved or online", "UsernameUnavailable"},
    {"session id is already registered", "SessionIdInUse"},
    {"session reservation was not found", "ReservationNotFound"},
    {"session reservation was already committed", "AlreadyCommitted"},
    {"committed identity does not match the reserved username key", "IdentityUsernameMismatch"},
    {"session generation space is exhausted", "GenerationExhausted"},
    {"session registry lock is poisoned", "LockPoisoned"},
    {"channel membership cleanup failed", "MembershipCleanupFailed"},
    {"session snapshot exceeds the configured limit", "SnapshotLimitExceeded"},
    {"session transfer counters have not been observed", "TransferCountersUnavailable"},
    {"session cleanup is already in progress", "CleanupInProgress"},
    {"session transfer counters could not be persisted", "TransferPersistenceFailed"},
    {"session cleanup retry worker is unavailable", "CleanupWorkerUnavailable"},
    {"session lifecycle event capacity is unavailable", "LifecycleBackpressure"},
    {"source IP connection limit reached", "ConnectionLimitReached"},
    {"new login rate limit reached", "NewLoginRateLimitReached"},
    {"the change could not be told to the linked servers", "LinkPropagationFailed"},
};

// Rows must stand in the order of the enum's numbers, and a new variant needs its row at the
// matching position. LinkPropagationFailed (16) reads the last of the 17 rows; a value of 17
// yields null.
const ErrorTexts* texts_of(SessionRegistryError error) noexcept {
  const auto index = static_cast<std::size_t>(error);
  return index < std::size(kTexts) ? &kTexts[index] : nullptr;
}

} // namespace

std::string_view error_text(SessionRegistryError error) noexcept {
  const ErrorTexts* texts = texts_of(error);
  return texts != nullptr ? texts->text : "unknown session registry error";
}

std::string_view error_debug(SessionRegistryError error) noexcept {
  const ErrorTexts* texts = texts_of(error);
  return texts != nullptr ? texts->debug : "Unknown";
}

} // namespace kestrum
