#pragma once

// The two stored documents of the dynamic DNS link and the changes made to them in
// memory. Loading and storing (with their database rows) are SkerrowLink's load_state and
// store_state (skerrow_link.hpp).
//
// Link document `SkerrowLinkState`, section "skerrow" (JSON type name "Stored"):
//
//   key                  JSON                      absent    written
//   deviceSeed           string|null               none      when present
//   account              StoredAccount|null        none      when present
//   fqdn                 string|null               none      never (older one-host form)
//   hosts                [StoredHost]              []        when not empty
//   primary              string|null               none      when present
//   lastSuccess          StoredSuccess|null        none      when present
//   lastResult           StoredResult|null         none      when present
//   halted               string|null               none      when present
//   registration         StoredRegistration|null   none      when present
//   registrationOutcome  string|null               none      when present
//
//   StoredAccount       {"email", "password"}                        both required
//   StoredHost          {"fqdn", "result"?, "halted"?}               fqdn required
//   StoredResult        {"code", "at": i64}                          both required
//   StoredSuccess       {"ip", "at": i64}                            both required
//   StoredRegistration  {"id", "pollToken", "privateKey", "email",
//                        "expiresAt": i64, "pollInterval": u64}      all required
//
// An unknown key anywhere, a repeated key, or a wrong type makes the whole document
// unreadable: the link never acts on half of a document. The array form is accepted
// (a short array leaves the rest absent). Written compactly in the order above; the
// empty document is {}. "password", "pollToken" and "privateKey" are sealed values
// (skerrow_sealed_data.hpp), never plain.
//
// IPv6 document `SkerrowIpv6State`, section "skerrow_ipv6" (JSON type name "StoredIpv6"):
//
//   registerIpv6  bool (absent: true)   lastSentIpv6  string|null   lastSentAt  i64 (0)
//   deletePending bool (read, ignored)  pendingHosts  [string]      lastDelete  StoredIpv6Result|null
//
// Unknown keys are skipped, here and in StoredIpv6Result {"code", "at"}. Written through
// a value tree over the stored object (SkerrowLink::store_state), so keys come out in byte
// order and foreign keys survive; "deletePending" is written as "pendingHosts is not
// empty", so the two can never disagree.
//
// Plain values, no locking: the link's state lock guards load-change-store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_address.hpp"
#include "documents/stored_result.hpp"
#include "json/json_document.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace skerrow {

struct StoredAccount {
  std::string email;
  std::string password; // sealed

  friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
  static const JsonDocumentType<StoredAccount>& json_type();
};

struct StoredResultForm {
  static constexpr std::string_view kJsonName = "StoredResult";
  static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Reject;
};
using StoredResult = StoredResultOf<StoredResultForm>;

struct StoredHost {
  std::string fqdn;
  std::optional<StoredResult> result;
  std::optional<std::string> halted;

  friend bool operator==(const StoredHost&, const StoredHost&) = default;
  static const JsonDocumentType<StoredHost>& json_type();
};

struct StoredSuccess {
  std::string ip;
  std::int64_t at = 0;

  friend bool operator==(const StoredSuccess&, const StoredSuccess&) = default;
  static const JsonDocumentType<StoredSuccess>& json_type();
};

struct StoredRegistration {
  std::string id;
  std::string poll_token;  // sealed
  std::string private_key; // sealed
  std::string email;
  std::int64_t expires_at = 0;
  std::uint64_t poll_interval = 0;

  friend bool operator==(const StoredRegistration&, const StoredRegistration&) = default;
  static const JsonDocumentType<StoredRegistration>& json_type();
};

struct StoredIpv6ResultForm {
  static constexpr std::string_view kJsonName = "StoredIpv6Result";
  static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Skip;
};
using StoredIpv6Result = StoredResultOf<StoredIpv6ResultForm>;

} // namespace skerrow

struct SkerrowLinkState {
  std::optional<std::string> device_seed;
  std::optional<skerrow::StoredAccount> account;
  std::optional<std::string> fqdn; // only while a document is read
  std::vector<skerrow::StoredHost> hosts;
  std::optional<std::string> primary;
  std::optional<skerrow::StoredSuccess> last_success;
  std::optional<skerrow::StoredResult> last_result;
  std::optional<std::string> halted;
  std::optional<skerrow::StoredRegistration> registration;
  std::optional<std::string> registration_outcome;

  friend bool operator==(const SkerrowLinkState&, const SkerrowLinkState&) = default;
  static const JsonDocumentType<SkerrowLinkState>& json_type();

  // Installs an account. The same e-mail address ignoring ASCII case keeps hosts,
  // primary, last success and last result; another address clears them. "halted" is
  // cleared in both cases (new credentials deserve a new try).
  void set_account(std::string email, std::string sealed_password);
};

// Settles a document just read: the older one-host "fqdn" becomes the only host (and the
// primary) when "hosts" is empty and is dropped otherwise; then "primary" is made to
// name a host (byte for byte), the first one when it names none, and is absent when
// there are no hosts.
void settle_loaded_link_state(SkerrowLinkState& state);

// The fqdn of every stored host, in stored order.
[[nodiscard]] std::vector<std::string> stored_host_names(const SkerrowLinkState& state);

// The hosts an address update and the certificate service work on: the fqdn of every
// stored host in stored order, and the primary one. None without an account or a
// primary host.
struct LinkedHosts {
  std::vector<std::string> hosts;
  std::string primary;

  friend bool operator==(const LinkedHosts&, const LinkedHosts&) = default;
};
[[nodiscard]] std::optional<LinkedHosts> linked_hosts(const SkerrowLinkState& state);

// The halt word of the link: "halted" when present, else the "halted" of the first host
// that has one; none when neither.
[[nodiscard]] std::optional<std::string_view> link_halt_word(const SkerrowLinkState& state) noexcept;

struct SkerrowIpv6State {
  bool register_ipv6 = true;
  std::optional<std::string> last_sent_ipv6;
  std::int64_t last_sent_at = 0;
  bool delete_pending = false; // as read; never written from here (see above)
  std::vector<std::string> pending_hosts;
  std::optional<skerrow::StoredIpv6Result> last_delete;

  friend bool operator==(const SkerrowIpv6State&, const SkerrowIpv6State&) = default;
  static const JsonDocumentType<SkerrowIpv6State>& json_type();

  // The six keys as a value tree ("deletePending" from "pendingHosts", absent values
  // as null), to be merged into the stored object.
  [[nodiscard]] JsonValue::Object to_json_object() const;

  // Withdraws a published address: when "lastSentIpv6" is present it is cleared,
  // "lastSentAt" becomes 0 and each of `hosts` not yet in "pendingHosts" (byte for
  // byte) is appended in order; without a published address nothing changes.
  void queue_aaaa_withdrawal(std::span<const std::string> hosts);

  // Appends each of `hosts` not yet in "pendingHosts" (byte for byte), in order.
  void queue_hosts(std::span<const std::string> hosts);
  // Removes every entry of "pendingHosts" equal to one of `hosts`, keeping the order
  // of the rest.
  void unqueue_hosts(std::span<const std::string> hosts);
  // Whether one of `hosts` is in "pendingHosts".
  [[nodiscard]] bool any_pending(std::span<const std::string> hosts) const;
};

// Whether an address update is due (the update pass asks it unless forced), in order:
// no last success, a last success for another IPv4 text, or one older than 86,399
// seconds: due. Then no IPv6 address to send: not due. No "lastSentIpv6", or one that
// does not read as IPv6: due. Otherwise due exactly when the two IPv6 values differ
// (another spelling of the same address is the same address).
[[nodiscard]] bool ipv6_update_due(const std::optional<skerrow::StoredSuccess>& last_success,
                                   const std::optional<std::string>& last_sent_ipv6,
                                   const IpAddress& current_ipv4,
                                   const std::optional<IpAddress>& ipv6_to_send,
                                   std::int64_t now);

} // namespace kestrum
