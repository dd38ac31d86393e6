#pragma once

// The end of a session in the registry.
//
// A session driver owns the end of its registry entry through a `SessionCleanupGuard`:
// `logical_disconnect` makes the session invisible at once, and
// `drain_pending_channel_notifications` ends it (channels left, transfer totals settled,
// cloak state stored, entry removed, change published, ended event sent). A guard
// released while it still owes the removal tries once more and, when that fails, hands
// the removal to the cleanup retry worker; when even that is impossible the entry is
// removed at once without the transfer carry-over and without the ended event
// ("KESTRUM_SESSION_CLEANUP_DEGRADED").
//
// Transfer totals. A terminal's counters are measured against the totals its user
// started from (the slot's carried totals); the user directory may carry totals of a
// user who is also online elsewhere. Only the user's last terminal to end stores or
// carries them when the directory knows the user; every figure saturates and every
// difference stops at 0.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "persistence/database/database.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_lifecycle_sink.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "registry/transfer_directory.hpp"

namespace kestrum {

// The figures of one terminal's transfer totals at its end.
struct TransferSettlement {
  AccountRef account{};
  std::uint64_t downloads = 0;         // D: the terminal's total downloads
  std::uint64_t uploads = 0;           // U
  std::uint64_t carried_downloads = 0; // Cd: the slot's carried totals, else D
  std::uint64_t carried_uploads = 0;   // Cu
  std::uint64_t delta_downloads = 0;   // D - Cd, not below 0
  std::uint64_t delta_uploads = 0;     // U - Cu, not below 0
  bool last = false; // every terminal of the user is a reservation or closing

  friend bool operator==(const TransferSettlement&, const TransferSettlement&) = default;
};

// The settlement of a terminal with counters (D, U) against the slot's carried totals.
[[nodiscard]] TransferSettlement
transfer_settlement(const AccountRef& account, std::uint64_t downloads, std::uint64_t uploads,
                    const std::optional<std::pair<std::uint64_t, std::uint64_t>>& carried,
                    bool last) noexcept;

// The settlement as a carried record: (Cd, Cu, dD, dU, max(D, Cd + dD), max(U, Cu + dU)).
[[nodiscard]] CarriedTransferRecord local_transfer_record(const TransferSettlement& s) noexcept;

// The totals to store when the directory carries `carried` for the user besides the
// local record: those of the two records merged (merge_carried_records,
// carried_record_totals). Returns (downloads, uploads).
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t>
merged_transfer_totals(const TransferSettlement& s, const CarriedTransferRecord& carried) noexcept;

// What `begin_removal` takes out of the entry. Move-only (it may hold a lifecycle place,
// returned when the record is dropped unused).
struct RemovalRecord {
  std::optional<SessionSnapshot> snapshot; // none for a reservation
  std::string username_key;
  std::vector<std::string> channel_names;
  std::optional<Database> database;
  std::optional<TransferSettlement> settlement;
  std::unique_ptr<LifecyclePermit> permit;
  bool committed = false;
  std::uint8_t close_code = SessionEntry::kNoCloseCode;
};

// What a removal takes of `entry`, a terminal of `user` known under `username_key`: its
// snapshot (committed entries), its transfer settlement (`last`: no other committed
// terminal of the user stays), its close code and the database the totals go to. The
// caller adds the channel names and the lifecycle place.
[[nodiscard]] RemovalRecord removal_record(const SessionEntry& entry, const UserSlot& user,
                                           std::string username_key, bool last,
                                           const std::optional<Database>& database);

// The driver's ownership of its registry entry. Move-only; a moved-from guard owes
// nothing. Not thread-safe: it belongs to the session's own task.
class SessionCleanupGuard {
public:
  // `departure`: what the session's end takes it out of (its channels); null for none.
  SessionCleanupGuard(std::shared_ptr<SessionRegistry> registry, SessionHandle handle,
                      std::shared_ptr<SessionDeparture> departure = nullptr);
  SessionCleanupGuard(SessionCleanupGuard&& other) noexcept;
  SessionCleanupGuard& operator=(SessionCleanupGuard&& other) noexcept;
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;
  // Releasing the guard: see the file comment.
  ~SessionCleanupGuard();

  [[nodiscard]] bool armed() const noexcept { return armed_; }
  [[nodiscard]] const SessionHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] SessionRegistry& registry() const noexcept { return *registry_; }

  // False when not armed; else the registry's `logical_disconnect` under the lifecycle
  // lock the caller took and hands over (lock_lifecycle or try_lock_lifecycle), which it
  // releases before it waits for the publication.
  bool logical_disconnect(std::unique_lock<std::mutex> lifecycle);

  // The close request of the entry; none (kind CloseRequestKind::None) when not armed.
  [[nodiscard]] CloseRequest read_close_request() const;
  // Records the close code when armed.
  void record_close_code(std::uint8_t code);

  // Ends the session in the registry. 0 (false) when not armed; true/false removed or
  // already gone. Errors: MembershipCleanupFailed (the channel clean-up failed or was
  // incomplete; the entry was removed all the same), LifecycleBackpressure (no lifecycle
  // capacity; the retry worker now owns the removal and the guard is disarmed),
  // CleanupWorkerUnavailable (no capacity and no worker; the entry's marks are cleared
  // and the guard stays armed), CleanupInProgress (another removal has begun; the guard
  // stays armed). Departure notices are delivered even when the removal fails, and a
  // delivery with failures writes "OPENNAP_CHANNEL_NOTIFICATION_DROPPED".
  [[nodiscard]] std::expected<bool, SessionRegistryError> drain_pending_channel_notifications();
  // The same under the lifecycle lock the caller took and hands over; it is released
  // before the departure notices go out.
  [[nodiscard]] std::expected<bool, SessionRegistryError>
  drain_pending_channel_notifications(std::unique_lock<std::mutex> lifecycle);

  // The registry's lifecycle lock, when it is free now (else a lock that owns nothing):
  // a session end that finds it taken can let its loop's other work run before it
  // waits for it (`lock_lifecycle`). Both own nothing when the guard is not armed.
  [[nodiscard]] std::unique_lock<std::mutex> try_lock_lifecycle() const;
  [[nodiscard]] std::unique_lock<std::mutex> lock_lifecycle() const;

private:
  void release() noexcept;

  std::shared_ptr<SessionRegistry> registry_;
  SessionHandle handle_;
  std::shared_ptr<SessionDeparture> departure_;
  bool armed_ = true;
};

// The debugging form of a session id in cleanup lines: "SessionId([b0, b1, ..., b15])"
// with the 16 bytes in decimal.
[[nodiscard]] std::string session_id_byte_list(const SessionId& id);

} // namespace kestrum
