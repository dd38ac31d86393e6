#pragma once

// SkerrowLink: the shared handle of the dynamic DNS provider link. The service builds
// one (std::shared_ptr) and hands it to the link's tasks and to the administration
// routes; everything it remembers across restarts lives in the two stored documents
// (skerrow_link_state.hpp), read and written here.
//
// Rules of use:
//   - Every change of a stored document is load, change, store under state_lock() held
//     from the load to the end of the store; readers that change nothing load without
//     it. The lock is never held across a provider request.
//   - The update status record (halt_code and, later, the update pass's figures) has
//     its own lock, taken only for a moment; never take it while holding state_lock()
//     for longer than the store that refreshes it.
//   - The retry schedule (when the next IPv6 update and AAAA deletion pass may run) is
//     memory only, empty after a restart, behind its own lock.
//   - update_signal wakes the link's maintenance task, registration_signal its
//     registration task, change_signal every task that waits for account or host
//     changes (the administration HTTPS check). A ring while nobody waits is kept for
//     the next wait (WakeBell).
// Every operation blocks (database, provider): run it on the blocking-work pool. The
// handle is thread-safe.
//
// Stored rows: section "skerrow" (the link document, written compactly in declaration
// order) and "skerrow_ipv6" (its six keys merged into the stored object, keys in byte
// order), both upserted with updated_by "skerrow-link" and the revision raised by one.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "async/wake_bell.hpp"
#include "dyndns/provider_documents.hpp"
#include "dyndns/provider_error.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link_state.hpp"
#include "dyndns/update_answers.hpp"
#include "persistence/database.hpp"

namespace kestrum {

inline constexpr std::string_view kSkerrowLinkSection = "skerrow";
inline constexpr std::string_view kSkerrowIpv6Section = "skerrow_ipv6";
inline constexpr std::string_view kSkerrowLinkUpdater = "skerrow-link";

// The figures of the update pass that live in memory only.
struct SkerrowUpdateStatus {
  std::optional<SkerrowResultCode> halt_code; // follows the stored document's halt word

  friend bool operator==(const SkerrowUpdateStatus&, const SkerrowUpdateStatus&) = default;
};

struct SkerrowRetrySchedule {
  std::optional<std::int64_t> ipv6_update_not_before;  // Unix seconds
  std::optional<std::int64_t> aaaa_delete_not_before; // Unix seconds

  friend bool operator==(const SkerrowRetrySchedule&, const SkerrowRetrySchedule&) = default;
};

// The account's hosts at the provider: GET of the host list with the credentials. A
// non-200 answer or none is classify_provider_failure; a 200 body that is no HostList is
// Unexpected. The answer's body is wiped whatever the outcome.
[[nodiscard]] std::expected<HostList, SkerrowError>
list_provider_hosts(const SkerrowTransport& transport, const SkerrowOrigins& origins,
                    const ProviderCredentials& credentials);

class SkerrowLink {
public:
  // `signals_executor` runs the wake-ups of the tasks that wait on the signals.
  SkerrowLink(Database db, std::shared_ptr<const SkerrowTransport> transport,
              SkerrowOrigins origins, const boost::asio::any_io_executor& signals_executor);
  SkerrowLink(const SkerrowLink&) = delete;
  SkerrowLink& operator=(const SkerrowLink&) = delete;

  [[nodiscard]] const Database& database() const noexcept { return db_; }
  [[nodiscard]] const SkerrowTransport& transport() const noexcept { return *transport_; }
  [[nodiscard]] const SkerrowOrigins& origins() const noexcept { return origins_; }
  [[nodiscard]] std::mutex& state_lock() const noexcept { return state_lock_; }

  [[nodiscard]] WakeBell& update_signal() noexcept { return update_signal_; }
  [[nodiscard]] WakeBell& registration_signal() noexcept { return registration_signal_; }
  [[nodiscard]] WakeBell& change_signal() noexcept { return change_signal_; }

  // The link document of `db`, settled (settle_loaded_link_state). No row, or a NULL
  // value: the empty document. A database failure: Storage. A text that does not read:
  // the line "KESTRUM_SKERROW_LINK_UNREADABLE error=<reader's text>" (a found string is
  // named without its content: it may be a sealed value) and Storage; the row is left
  // as it is.
  [[nodiscard]] static std::expected<SkerrowLinkState, SkerrowError>
  load_state(const Database& db);

  // Writes `state` (the caller holds state_lock()) and then refreshes halt_code from
  // its halt word. Any failure: Storage, halt_code unchanged.
  [[nodiscard]] std::expected<void, SkerrowError> store_state(const SkerrowLinkState& state);

  // The IPv6 document. No row: the defaults. A database failure: Storage. A text that
  // does not read: the line "KESTRUM_SKERROW_IPV6_UNREADABLE error=<reader's text>" and
  // the defaults, so the IPv6 work goes on; the next store keeps whatever foreign keys
  // the stored object has.
  [[nodiscard]] std::expected<SkerrowIpv6State, SkerrowError> load_ipv6_state() const;

  // Merges the six keys of `state` into the stored object (the caller holds
  // state_lock()); a stored text that is no JSON object is replaced. Storage on failure.
  [[nodiscard]] std::expected<void, SkerrowError> store_ipv6_state(const SkerrowIpv6State& state);

  // The provider refused the credentials of `email`: under state_lock(), when the stored
  // account's address equals `email` byte for byte, "halted" becomes "badauth" and the
  // document is stored; otherwise (the account changed meanwhile) nothing is written.
  [[nodiscard]] std::expected<void, SkerrowError> halt_on_bad_credentials(std::string_view email);

  // Account and host operations (skerrow_account_operations.cpp). Provider requests
  // run before state_lock() is taken; the wake-ups ring after it is released.

  // Links the provider account: the address passes normalize_email_address and the
  // password must be 1 to 512 bytes (else Invalid, nothing sent); the provider must
  // accept them by listing the hosts (its error is returned and nothing is stored);
  // then the password is sealed, the account installed (SkerrowLinkState::set_account),
  // a pending registration and its outcome dropped, and the document stored. Rings
  // update_signal, then change_signal. Returns the account's host list.
  [[nodiscard]] std::expected<HostList, SkerrowError> link_account(std::string_view email,
                                                                   std::string_view password);

  // The stored account's hosts at the provider. NotLinked without an account. When the
  // provider refuses the credentials and the stored account is still the one used, the
  // link is halted with "badauth" before BadCredentials is returned.
  [[nodiscard]] std::expected<HostList, SkerrowError> list_hosts();

  // Whether `label` is free under `domain` (no account needed). Both are trimmed; a
  // label outside 1 to 63 bytes or a domain outside 1 to 253 bytes is Invalid and
  // nothing is sent.
  [[nodiscard]] std::expected<Availability, SkerrowError>
  check_availability(std::string_view label, std::string_view domain);

  // Makes `host` (normalize_host_name) the primary host. NotLinked without an account
  // or hosts; Invalid when no stored host has that name. Rings change_signal on success,
  // also when the name was already the primary one.
  [[nodiscard]] std::expected<void, SkerrowError> set_primary_host(std::string_view host);

  [[nodiscard]] SkerrowUpdateStatus update_status() const;
  [[nodiscard]] SkerrowRetrySchedule retry_schedule() const;
  void set_retry_schedule(const SkerrowRetrySchedule& schedule);

private:
  Database db_;
  std::shared_ptr<const SkerrowTransport> transport_;
  SkerrowOrigins origins_;
  mutable std::mutex state_lock_;
  mutable std::mutex status_lock_;
  SkerrowUpdateStatus status_;
  mutable std::mutex retry_lock_;
  SkerrowRetrySchedule retry_;
  WakeBell update_signal_;
  WakeBell registration_signal_;
  WakeBell change_signal_;
};

} // namespace kestrum
