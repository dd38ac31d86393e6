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
//   - The update status record (halt_code, the update back-off, unlinking, the IPv6
//     reachability cache and label, the AAAA delete back-off) is memory only, empty
//     after a restart, behind its own lock, taken only for a moment; never take it while
//     holding state_lock() for longer than the store that refreshes it.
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
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "async/wake_bell.hpp"
#include "dyndns/aaaa_delete_outcome.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/device_identity.hpp"
#include "dyndns/port_check_limiter.hpp"
#include "dyndns/port_checks.hpp"
#include "dyndns/provider_documents.hpp"
#include "dyndns/provider_error.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/sealed_password.hpp"
#include "dyndns/skerrow_host_addresses.hpp"
#include "dyndns/skerrow_link_state.hpp"
#include "dyndns/skerrow_link_view.hpp"
#include "dyndns/update_answers.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

inline constexpr std::string_view kSkerrowLinkSection = "skerrow";
inline constexpr std::string_view kSkerrowIpv6Section = "skerrow_ipv6";
inline constexpr std::string_view kSkerrowLinkUpdater = "skerrow-link";
// The most hosts the link serves.
inline constexpr std::size_t kSkerrowMaxHosts = 20;

// The IPv6 check's last word on the selected address (reachable, closed or timeout
// only: the other results are never kept).
struct SkerrowReachabilityCache {
  PortReachability reachability = PortReachability::Reachable;
  IpAddress address{};
  std::int64_t measured_at = 0; // Unix seconds

  friend bool operator==(const SkerrowReachabilityCache&, const SkerrowReachabilityCache&) = default;
};

// The update status record: what the link's passes keep in memory only, behind a lock
// of its own (empty after a restart).
struct SkerrowUpdateStatus {
  std::optional<SkerrowResultCode> halt_code; // follows the stored document's halt word
  bool unlinking = false;                     // while an unlink runs, passes do nothing
  std::optional<std::int64_t> backoff_until;  // the next periodic update's earliest second
  std::optional<SkerrowReachabilityCache> reachability;
  std::optional<std::string_view> ipv6_label; // why no IPv6 address is published
  std::optional<std::int64_t> aaaa_delete_not_before; // the next automatic AAAA pass

  friend bool operator==(const SkerrowUpdateStatus&, const SkerrowUpdateStatus&) = default;
};

// What the service start hands the link beside its database and transport. Left empty,
// the link makes a limiter and an address record of its own and knows no listener.
struct SkerrowLinkServices {
  std::shared_ptr<PortCheckLimiter> port_check_limiter;
  std::shared_ptr<DetectedExternalAddress> detected_external_address;
  std::shared_ptr<SkerrowHostAddresses> host_addresses;
  // The machine identity a device registration names itself by (device_identity.hpp).
  std::filesystem::path machine_id_file = kMachineIdFile;
};

// A registration poll's answer: none when nothing is pending any more (stop polling),
// else the seconds to wait before the next poll.
struct RegistrationPoll {
  std::optional<std::uint64_t> delay;

  friend bool operator==(const RegistrationPoll&, const RegistrationPoll&) = default;
};

// now + seconds and now - then, saturating at the ends of the signed 64-bit range.
[[nodiscard]] std::int64_t saturating_add_seconds(std::int64_t now, std::int64_t seconds) noexcept;
[[nodiscard]] std::int64_t saturating_elapsed_seconds(std::int64_t now, std::int64_t then) noexcept;

// The public IPv4 address the provider sees this server come from: GET <api>/api/ip
// (User-Agent only), whose 200 body is the address as plain text; none on no answer,
// another status, or a body that is not one public IPv4 address (parse_public_ipv4).
[[nodiscard]] std::optional<IpAddress> lookup_external_ipv4(const SkerrowTransport& transport,
                                                            const SkerrowOrigins& origins);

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
              SkerrowOrigins origins, const boost::asio::any_io_executor& signals_executor,
              SkerrowLinkServices services = {});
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

  // Under state_lock(): the IPv6 document loaded, changed by `change` and stored; the
  // document as stored, or the first failure (a failed load stores nothing).
  template <class Change>
  [[nodiscard]] std::expected<SkerrowIpv6State, SkerrowError> change_ipv6_state(Change&& change) {
    const std::lock_guard lock(state_lock_);
    auto ipv6 = load_ipv6_state();
    if (!ipv6) {
      return std::unexpected(ipv6.error());
    }
    change(*ipv6);
    if (auto stored = store_ipv6_state(*ipv6); !stored) {
      return std::unexpected(stored.error());
    }
    return ipv6;
  }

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

  // AAAA record deletion (skerrow_aaaa_deletion.cpp). Asks the provider to delete the
  // AAAA record of every host of "pendingHosts", in order (DELETE <api>/api/v1/hosts/
  // <encoded host>/ipv6 with the account's credentials), one line "KESTRUM_SKERROW_AAAA_
  // DELETE host=<host as queued> result=<word>" per host; stops after a 401 or 429.
  // The pass's outcome is its first failure, else removed when a host gave removed,
  // else not_present. Under state_lock() the IPv6 document is reloaded, "lastDelete"
  // set and the hosts done unqueued (what others queued meanwhile stays). Then a pass
  // outcome of bad_credentials halts the account used (halt_on_bad_credentials; its
  // error replaces the outcome) and rate_limited sets the AAAA delete back-off to now +
  // the answer's retry-after (1800 s without one, or when it exceeds 2^63 - 1).
  // Empty queue: not_present with nothing sent, logged or written. No account:
  // NotLinked.
  [[nodiscard]] std::expected<AaaaDeleteOutcome, SkerrowError>
  delete_skerrow_aaaa_records(std::int64_t now);

  // Host selection (skerrow_host_selection.cpp).

  // Replaces the served hosts by `names` (normalize_host_name each, the first refusal
  // Invalid; repeats dropped; more than 20 Invalid; nothing changed on a refusal).
  // NotLinked without an account. A kept host keeps its result and loses its own halt;
  // "primary" stays when kept, else the first name; the link's last success, last
  // result, halt and registration outcome go. Then, in a second locked step, removed
  // hosts are queued for AAAA deletion when an address was published, and kept ones
  // unqueued while IPv6 registration is on; the AAAA delete back-off is not touched.
  // When a removed host is queued, the deletion pass runs at once; its failure is only
  // the line "KESTRUM_SKERROW_LINK_DEGRADED stage=aaaa_delete error=<debug form>".
  // Rings update_signal and change_signal.
  [[nodiscard]] std::expected<void, SkerrowError> select_hosts(std::span<const std::string> names,
                                                               std::int64_t now);

  // Switches IPv6 registration off and withdraws every host's AAAA record now: every
  // host is queued (also when no address was ever sent), the published address
  // forgotten, the AAAA delete back-off cleared, and the pass's outcome or error
  // returned. NotLinked without an account or a primary host.
  [[nodiscard]] std::expected<AaaaDeleteOutcome, SkerrowError> withdraw_ipv6(std::int64_t now);

  // The IPv6 registration switch. On: the served hosts leave "pendingHosts" and
  // update_signal rings. Off: only when an address was published, it is forgotten and
  // the served hosts queued; then, with hosts queued and an account linked, the deletion
  // pass runs now and its outcome (or error) is returned. The switch stays stored when
  // the pass fails.
  [[nodiscard]] std::expected<std::optional<AaaaDeleteOutcome>, SkerrowError>
  set_ipv6_registration(bool on, std::int64_t now);

  // Records the answers of an address update (skerrow_update_recording.cpp), under
  // state_lock(), when the stored hosts still are `snapshot_hosts` (same order, byte for
  // byte) and the stored account's address still is `email` (byte for byte); else false
  // and nothing written. Per host (the common prefix of `sent_hosts` and `answers`):
  // its result, and its halt cleared by good or nochg, set by nohost or notfqdn. The
  // link's last result is the first answer neither good nor nochg, else nochg when all
  // are nochg (or none), else good. The first badauth or abuse halts the link; else,
  // when every answer is accepted or a host error, the halt goes and, with `ipv4`,
  // "lastSuccess" is set; else both stay.
  [[nodiscard]] std::expected<bool, SkerrowError>
  record_update_answers(std::string_view email, std::span<const std::string> snapshot_hosts,
                        std::span<const std::string> sent_hosts,
                        std::span<const SkerrowResultCode> answers,
                        const std::optional<IpAddress>& ipv4, std::int64_t now);

  // Device registration (skerrow_registration.cpp).

  // Starts a registration for `email` (normalize_email_address; Invalid before anything
  // else): locale "ja" only for exactly "ja", else "en"; a fresh X25519 key pair; the
  // device id header (device_id_hash of the machine identity, else of the link's device
  // seed, created and stored once). POST <api>/api/v1/registrations; only a 202 whose
  // body reads (valid id, non-empty token) is taken: the key and token are sealed and
  // the registration stored in place of any earlier one (its outcome dropped).
  // Rings registration_signal.
  [[nodiscard]] std::expected<void, SkerrowError>
  start_registration(std::string_view email, std::string_view locale, std::int64_t now);

  // One poll of the pending registration (GET <api>/api/v1/registrations/<id> with the
  // poll token as bearer): the delay before the next poll, or done. See the outcome
  // words of record_registration_outcome.
  [[nodiscard]] std::expected<RegistrationPoll, SkerrowError> poll_registration(std::int64_t now);

  // Opens the delivered password with the registration's key ("KESTRUM_SKERROW_
  // REGISTRATION_UNREADABLE error=<kind>" and the outcome "unreadable" when it does not
  // open), seals it under the installation secret (a failure keeps the registration
  // pending) and records "completed" with the account: the answer's e-mail address when
  // it is valid, else the registration's. Rings update_signal and change_signal.
  [[nodiscard]] std::expected<void, SkerrowError>
  complete_registration(const skerrow::StoredRegistration& registration,
                        const SealedPassword& sealed, const std::optional<std::string>& answer_email);

  // Writes "KESTRUM_SKERROW_REGISTRATION outcome=<word>"; then, under state_lock(), when
  // the pending registration has `id`: removes it, stores the outcome word and, given an
  // account, installs it (SkerrowLinkState::set_account). Another or no registration:
  // nothing written.
  [[nodiscard]] std::expected<void, SkerrowError>
  record_registration_outcome(std::string_view id, std::string_view outcome,
                              std::optional<skerrow::StoredAccount> account);

  // Drops the pending registration and the last outcome; writes nothing when neither
  // is stored.
  [[nodiscard]] std::expected<void, SkerrowError> clear_registration();

  // The address update pass (skerrow_update_pass.cpp); `force` for an administrator's
  // update. Does nothing (none) while an unlink runs, without an account, and, unless
  // forced, while the link is halted or backing off or no host is left unhalted. Looks
  // up the public IPv4 address (none when that fails, unless forced: then every chosen
  // host is recorded unreachable and the pass answers unreachable), records it as the
  // detected address (source "skerrow-link", and the link becomes the source choice),
  // runs the IPv6 step, and unless forced asks ipv6_update_due. Then one update names
  // every chosen host; the answers are recorded (record_update_answers), an accepted
  // IPv6 address remembered, the back-off set (rate_limited: the hint or 1800 s;
  // dnserr, 911, unexpected: 1800 s; else none), one line "KESTRUM_SKERROW_UPDATE
  // host=<h> address=<4> address6=<6|none> result=<word>" written per host, and the
  // summary answered: the first result neither good nor nochg, else good when a host
  // answered good, else nochg.
  [[nodiscard]] std::expected<std::optional<SkerrowResultCode>, SkerrowError>
  run_update(std::int64_t now, bool force);

  // The administrator's update: NotLinked without an account or a primary host, or
  // when the forced pass did nothing; else the pass's summary or error.
  [[nodiscard]] std::expected<SkerrowResultCode, SkerrowError> update_now(std::int64_t now);

  // The IPv6 step of the pass (skerrow_ipv6_maintenance.cpp) for the stored `hosts`:
  // the IPv6 address to send, or none. Nothing is decided without listener knowledge.
  // Otherwise the label (why no address is published) is written: delete_pending or
  // disabled while a host awaits deletion, disabled while registration is off, the
  // selection's word, no_route, unreachable (closed or timeout) or unchecked (no
  // value); a reachable address is sent. The reachability of the selected address is
  // cached (reachable for 86,400 s, closed and timeout 1,800 s) and measured again when
  // due or forced, with a slot of the shared limiter. Then a published address is
  // withdrawn (hosts queued, deletion at once) when registration is off or nothing
  // listens on IPv6; otherwise queued hosts are retried when the last attempt is more
  // than 86,399 s old and the AAAA delete back-off is over. A deletion error is the
  // step's error.
  [[nodiscard]] std::expected<std::optional<IpAddress>, SkerrowError>
  maintain_ipv6(std::int64_t now, bool force, std::span<const std::string> hosts);

  // Administration operations (skerrow_admin_operations.cpp).

  // The status document: the stored documents with the live IPv6 figures (no network).
  [[nodiscard]] std::expected<SkerrowLinkView, SkerrowError> status_view();

  // Drops the account: passes stop while it runs; a published address's hosts are
  // queued and, with an account, their AAAA records deleted; then the link document
  // keeps only its device seed and the IPv6 document only its switch; the reachability
  // cache is emptied and both signals ring. True when AAAA records may remain at the
  // provider (the deletion failed or was not confirmed).
  [[nodiscard]] std::expected<bool, SkerrowError> unlink(std::int64_t now);

  // The provider's domains and host label rule (no account needed).
  [[nodiscard]] std::expected<DomainList, SkerrowError> fetch_domains();

  // Creates `label`.`domain` at the provider (both trimmed and lower-cased; a label
  // outside 1 to 63 bytes or a domain outside 1 to 253 bytes is Invalid, nothing sent;
  // 20 served hosts Invalid; NotLinked without an account). Only a 201 naming the
  // created host counts; the name is then served too (select_hosts) and answered. A
  // failure after the 201 leaves the host created at the provider.
  [[nodiscard]] std::expected<std::string, SkerrowError>
  create_host(std::string_view label, std::string_view domain, std::int64_t now);

  [[nodiscard]] PortCheckLimiter& port_check_limiter() const noexcept { return *services_.port_check_limiter; }
  [[nodiscard]] DetectedExternalAddress& detected_external_address() const noexcept {
    return *services_.detected_external_address;
  }
  // None when the start gave no listener knowledge.
  [[nodiscard]] SkerrowHostAddresses* host_addresses() const noexcept {
    return services_.host_addresses.get();
  }

  // The halt code from the stored document (the start calls it once; a document that
  // does not read leaves it unchanged).
  void refresh_halt_code();
  // The halt code as the tray shows it: the code's number, kNotHalted when none.
  static constexpr std::uint8_t kNotHalted = 255;
  [[nodiscard]] std::uint8_t halt_code_number() const;

  // A copy of the update status record, and a change of it under its lock (`change`
  // must not block).
  [[nodiscard]] SkerrowUpdateStatus update_status() const;
  template <class Change> auto change_update_status(Change&& change) {
    const std::lock_guard lock(status_lock_);
    return change(status_);
  }

private:
  // The IPv6 check's answer for `address`: the cached one while valid, else measured
  // (when a port and a limiter slot are there); none when there is no value.
  [[nodiscard]] std::optional<PortReachability>
  ipv6_reachability(const IpAddress& address, std::int64_t now, bool force,
                    std::optional<std::uint16_t> port);
  [[nodiscard]] SkerrowLiveFigures live_ipv6_figures();
  void set_halt_code(const SkerrowLinkState& state);

  Database db_;
  std::shared_ptr<const SkerrowTransport> transport_;
  SkerrowOrigins origins_;
  mutable std::mutex state_lock_;
  mutable std::mutex status_lock_;
  SkerrowUpdateStatus status_;
  SkerrowLinkServices services_;
  WakeBell update_signal_;
  WakeBell registration_signal_;
  WakeBell change_signal_;
};

} // namespace kestrum
