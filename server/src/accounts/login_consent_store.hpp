#pragma once

// The stored login consent of each user name, in the main store's "login_consent" table,
// and the rules that read and change it.
//
// A user's consent follows the name, not the account: the row's key is the name folded
// to lower case character by character (Unicode lower case), so an unregistered user of
// the same name, or the same name in another case, shares it. A row holds the Unix second
// of the last acceptance, the number of wrong replies since it, and the end of a running
// mistype ban.
//
// Every operation opens its own connection and blocks (SQLite): call it from the
// blocking-work pool or a task that may block. A reply is recorded in one write
// transaction, so two replies of one user count once each; a failed write rolls back and
// leaves the row as it was. The observer (the links' consent relay) is told the name
// after a committed change, outside the transaction, and never after a failure.
// Thread-safe: the store is a database handle and a shared observer.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "documents/login_consent.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// Told the user name (as the caller gave it) after a stored consent changed.
class ConsentObserver {
public:
  virtual ~ConsentObserver() = default;
  virtual void consent_changed(std::string_view username) = 0;
};

// A user's consent now. Pending and Banned are odd: callers that only ask "does the user
// still owe consent?" test the lowest bit (consent_owed).
enum class ConsentStatus : std::uint8_t { NotRequired = 0, Pending = 1, Approved = 2, Banned = 3 };

[[nodiscard]] constexpr bool consent_owed(ConsentStatus status) noexcept {
  return (static_cast<std::uint8_t>(status) & 1U) != 0;
}

enum class ConsentReplyOutcome : std::uint8_t {
  Accepted = 0,   // the phrase matched: approved now, count and ban cleared
  Mistyped = 1,   // a wrong reply below the ban threshold
  Banned = 2,     // a wrong reply that started (or restarted) a mistype ban
  NotEnabled = 3, // consent is off: nothing written
};

// The row key of a user name: its Unicode lower-case fold, as UTF-8 bytes.
[[nodiscard]] std::string consent_subject_key(std::string_view username);

// The form in which a reply and the accept phrase are compared: full-width ASCII forms
// (U+FF01..U+FF5E) become ASCII, U+3000 a space, half-width katakana their full-width
// letters (a following half-width voiced or semi-voiced mark joins the letter when the
// letter has that form; a mark that joins nothing becomes U+309B or U+309C), then every
// character is lower-cased and white space is trimmed at both ends. Text that is not
// UTF-8 is read lossily. Pure.
[[nodiscard]] std::string normalize_consent_phrase(std::string_view text);

// The current Unix second as the consent rules count it: clamped to the largest signed
// 64-bit value, 0 before 1970.
[[nodiscard]] std::int64_t consent_clock_now() noexcept;

class LoginConsentStore {
public:
  // `observer` may be null: nobody is told.
  LoginConsentStore(Database store, std::shared_ptr<ConsentObserver> observer)
      : store_(std::move(store)), observer_(std::move(observer)) {}

  [[nodiscard]] const Database& store() const noexcept { return store_; }
  // Tells the observer, if any.
  void notify(std::string_view username) const;

private:
  Database store_;
  std::shared_ptr<ConsentObserver> observer_;
};

// The user's status at `now`: NotRequired while `settings.enabled` is off (no database
// work); else Pending without a row, Banned while a ban runs (before the acceptance is
// looked at), Approved while now < approved_at + retention_days * 86400 (saturating),
// Pending otherwise. The storage error when the row cannot be read.
[[nodiscard]] std::expected<ConsentStatus, AccountStoreError>
load_login_consent_state(const LoginConsentStore& store, const ConsentSettings& settings,
                         std::string_view username, std::int64_t now);

// The same at consent_clock_now(), as its status byte, or 255 when the store failed.
[[nodiscard]] std::uint8_t login_consent_state_now(const LoginConsentStore& store,
                                                   const ConsentSettings& settings,
                                                   std::string_view username);

// Records the reply `text` of `username` at `now`. A reply whose normalised form equals
// the normalised accept phrase approves the user and clears the count and any ban;
// another adds one to the count (saturating), and with mistype bans on, a count at or
// above the threshold bans until now + hours * 3600 (saturating), which every further
// wrong reply renews; a wrong reply below the threshold clears the ban end and never
// touches the acceptance. NotEnabled (nothing written) while consent is off.
[[nodiscard]] std::expected<ConsentReplyOutcome, AccountStoreError>
record_login_consent_reply(const LoginConsentStore& store, const ConsentSettings& settings,
                           std::string_view username, std::string_view text, std::int64_t now);

// Clears a stored acceptance (the count and any ban stay); true when there was one to
// clear, and only then is the observer told.
[[nodiscard]] std::expected<bool, AccountStoreError>
clear_login_consent_approval(const LoginConsentStore& store, std::string_view username);

} // namespace kestrum
