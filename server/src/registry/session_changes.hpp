#pragma once

// The answers of the session registry's changes to live sessions (modes, hotlists,
// transfer counters, cloak, muzzles, levels, registration, data ports, link speeds,
// login secrets, ignore lists and register-password confirmation), and the completion
// cell of the changes the registry delegates to its lifecycle consumer.
//
// A live entry is a committed entry that is not closing, found by its exact handle; an
// operation given a handle that names no live entry answers NotFound in its own terms
// and changes nothing. Texts in answers are owned copies.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/one_shot.hpp"
#include "core/user_level.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry_error.hpp"
#include "registry/session_views.hpp"
#include "registry/share_count_source.hpp"

namespace kestrum {

// The level and user-mode mask of a live entry.
struct ModeState {
  UserLevel level = UserLevel::User;
  std::uint64_t mode_mask = 0;

  friend bool operator==(const ModeState&, const ModeState&) = default;
};

// A user-mode change that took effect: what the caller relays and persists.
struct UserModeChange {
  std::string name; // the display name
  std::uint64_t mode_mask = 0;
  std::optional<AccountRef> account; // present: the caller stores the mask for it
  bool wallop_notice_off = false;
};
struct UserModeOutcome {
  using Kind = SettingChangeOutcome;
  Kind kind = Kind::NotFound;
  std::optional<UserModeChange> change; // present exactly when Changed
};

enum class HotlistAddOutcome : std::uint8_t { Added, AlreadyListed, Full, NotFound };
enum class HotlistRemoveOutcome : std::uint8_t { Removed, NotListed, NotFound };

// The cloak a caller asks for.
enum class CloakRequest : std::uint8_t { Off = 0, On = 1, Toggle = 2 };
struct CloakChange {
  std::string name; // the display name
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};
struct CloakOutcome {
  enum class Kind : std::uint8_t { Changed, Unchanged, NotPermitted, NotFound };
  Kind kind = Kind::NotFound;
  std::optional<CloakChange> change; // present exactly when Changed
};

enum class MuzzleOutcome : std::uint8_t { Changed, Already, NotFound };

enum class FloodVerdict : std::uint8_t { NotFlooding, StillMuzzled, NewlyMuzzled };

// A level change that took effect.
struct LevelChange {
  UserLevel old_level = UserLevel::User;
  UserLevel new_level = UserLevel::User;
  std::string name;
  bool cloaked = false;
};
struct LevelChangeOutcome {
  enum class Kind : std::uint8_t { Changed, NotPermitted, TargetOutranksActor, TargetNotFound };
  Kind kind = Kind::TargetNotFound; // TargetNotFound: also a target whose level changed
  std::optional<LevelChange> change;
};

// The identity after update_session_identity.
struct IdentityUpdate {
  SessionIdentity identity;
};

enum class UnregisterOutcome : std::uint8_t {
  Done,
  NotPermitted,
  TargetNotFound,
  TargetOutranksActor,
  TargetNotRegistered,
};

enum class SecretCheck : std::uint8_t { Matches, DoesNotMatch, NoSecretHeld, NotFound };
enum class SecretReplacement : std::uint8_t { Replaced, Unchanged, Registered };

// Ignore-list outcomes; the numbers are the runtime's.
enum class IgnoreOutcome : std::uint8_t {
  Added = 0,
  AlreadyPresent = 1,
  Removed = 2,
  NotListed = 3,
  LimitReached = 4,
};

// Register-password confirmation; the numbers are the register command's (its reply
// text is 545 plus the number).
enum class RegisterConfirmation : std::uint8_t {
  Stored = 0,    // the first entry was kept
  Mismatch = 1,  // the second differs; both are forgotten
  Confirmed = 2, // the second is equal; both are forgotten
  NoSuchTerminal = 255,
};

// The outcomes of the two changes the registry delegates to its lifecycle consumer:
// a data-port change (the display name when it changed, none when unchanged or not the
// expected port) and a link-speed change.
using DataPortChangeOutcome = std::expected<std::optional<std::string>, SessionRegistryError>;
using LinkSpeedChangeOutcome = std::expected<LinkSpeedChange, SessionRegistryError>;
using DelegatedChangeOutcome = std::variant<DataPortChangeOutcome, LinkSpeedChangeOutcome>;

// The completion cell of a delegated change: written once, by the registry itself when
// no lifecycle sink is installed, otherwise by the lifecycle consumer once it has
// applied the change. Destroying it unwritten tells the requester that nobody will
// answer: through its receiver, or, for a requester that does not wait, by running its
// `unanswered` action (a waiting task per change would keep its frames alive for as long
// as the lifecycle queue takes). Thread-safe (one writer).
class LifecycleCompletionSlot {
public:
  explicit LifecycleCompletionSlot(OneShotSender<DelegatedChangeOutcome> sender)
      : sender_(std::move(sender)) {}
  explicit LifecycleCompletionSlot(void (*unanswered)() noexcept) : unanswered_(unanswered) {}
  LifecycleCompletionSlot(const LifecycleCompletionSlot&) = delete;
  LifecycleCompletionSlot& operator=(const LifecycleCompletionSlot&) = delete;
  ~LifecycleCompletionSlot() {
    if (unanswered_ != nullptr) {
      unanswered_();
    }
  }
  // Writes the outcome; a second write, or a requester that went away, is ignored.
  void complete(DelegatedChangeOutcome outcome) {
    unanswered_ = nullptr;
    if (sender_) {
      (void)sender_->send(std::move(outcome));
    }
  }

private:
  std::optional<OneShotSender<DelegatedChangeOutcome>> sender_;
  void (*unanswered_)() noexcept = nullptr;
};

// What a requester of a delegated change awaits: the outcome, or none when the consumer
// dropped the change unanswered.
using DelegatedChangeReceiver = OneShotReceiver<DelegatedChangeOutcome>;

} // namespace kestrum
