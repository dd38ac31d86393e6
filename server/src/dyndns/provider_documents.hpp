#pragma once

// The provider's reply documents and the request bodies the link sends.
//
// Replies are read straight from the body bytes: unknown keys are skipped (their values
// must still be well-formed), a repeated known key is refused, only white space may
// follow, and the array form is accepted (the minimum length per document below).
//
//   State           status, reason?, email?, sealed_password?, delivered?   (1..5)
//   Accepted        registration_id, poll_token, expires_at, poll_interval?  (3..4)
//   HostList        hosts [RemoteHost], limit u32                            (2)
//   RemoteHost      fqdn, hostname?, ipv4?, ipv6?, status, updated_at?       (5..6)
//   DomainReply     domains [Domain], hostname_rule HostnameRule            (2)
//   Domain          domain                                                   (1)
//   HostnameRule    min u32, max u32, pattern, no_double_hyphen bool         (4)
//   Availability    available bool, reason?                                  (1..2)
//   Created         fqdn                                                     (1)
//   Removed         removed bool                                             (1)
//   PortCheckReply  ip?, port u16, result                                    (3)
// "?" marks a key that may be absent or null. Only the spellings above are read
// ("updatedAt" and "noDoubleHyphen" are unknown keys). An error body is
// read_provider_error_code (provider_error.hpp). The provider's values that are shown
// to the administrator (status, updated_at, reason, pattern) are passed on unchanged.
//
// Request bodies are value trees written compactly, so their keys are in byte order:
//   registration  {"email", "locale": "ja"|"en", "public_key": base64url, no padding}
//   new host      {"domain", "hostname"}
//   port check    {"port"}                           (provider_requests.hpp)
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dyndns/sealed_password.hpp"
#include "json/json_document.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace skerrow {

struct State {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> email;
  std::optional<SealedPassword> sealed_password;
  std::optional<bool> delivered;

  friend bool operator==(const State&, const State&) = default;
  static const JsonDocumentType<State>& json_type();
};

struct Accepted {
  std::string registration_id;
  std::string poll_token;
  std::string expires_at;
  std::optional<std::uint64_t> poll_interval;

  friend bool operator==(const Accepted&, const Accepted&) = default;
  static const JsonDocumentType<Accepted>& json_type();
};

struct RemoteHost {
  std::string fqdn;
  std::optional<std::string> hostname;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::string status;
  std::optional<std::string> updated_at;

  friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
  static const JsonDocumentType<RemoteHost>& json_type();
};

struct Domain {
  std::string domain;
  friend bool operator==(const Domain&, const Domain&) = default;
  static const JsonDocumentType<Domain>& json_type();
};

struct HostnameRule {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string pattern;
  bool no_double_hyphen = false;

  friend bool operator==(const HostnameRule&, const HostnameRule&) = default;
  static const JsonDocumentType<HostnameRule>& json_type();
};

struct DomainReply {
  std::vector<Domain> domains;
  HostnameRule hostname_rule;
  friend bool operator==(const DomainReply&, const DomainReply&) = default;
  static const JsonDocumentType<DomainReply>& json_type();
};

struct Created {
  std::string fqdn;
  friend bool operator==(const Created&, const Created&) = default;
  static const JsonDocumentType<Created>& json_type();
};

struct Removed {
  bool removed = false;
  friend bool operator==(const Removed&, const Removed&) = default;
  static const JsonDocumentType<Removed>& json_type();
};

struct PortCheckReply {
  std::optional<std::string> ip; // absent or null: the provider saw no address
  std::uint16_t port = 0;
  std::string result;
  friend bool operator==(const PortCheckReply&, const PortCheckReply&) = default;
  static const JsonDocumentType<PortCheckReply>& json_type();
};

} // namespace skerrow

// The account's hosts as the link returns them.
struct HostList {
  std::vector<skerrow::RemoteHost> hosts;
  std::uint32_t limit = 0;

  friend bool operator==(const HostList&, const HostList&) = default;
  static const JsonDocumentType<HostList>& json_type();
};

struct Availability {
  bool available = false;
  std::optional<std::string> reason;

  friend bool operator==(const Availability&, const Availability&) = default;
  static const JsonDocumentType<Availability>& json_type();
};

// The domains in the provider's order and the rule a host label must follow.
struct DomainList {
  std::vector<std::string> domains;
  skerrow::HostnameRule rule;

  friend bool operator==(const DomainList&, const DomainList&) = default;
};

[[nodiscard]] DomainList domain_list_of(skerrow::DomainReply reply);

// What a registration poll answer means to the link.
struct RegistrationPollStep {
  enum class Kind : std::uint8_t {
    PollAgain, // still open, or nothing usable yet
    Open,      // a sealed password arrived: open it ("completed" or "unreadable")
    Finished,  // ended with `outcome`
  };
  Kind kind = Kind::PollAgain;
  std::string_view outcome; // Finished: "delivered", "challenge", "registered",
                            // "failed" or "expired"

  friend bool operator==(const RegistrationPollStep&, const RegistrationPollStep&) = default;
};

// The table of status and reason words (exact):
//   pending -> poll again; verified + sealed_password -> open; verified + delivered
//   true -> "delivered"; verified otherwise -> poll again; failed + "challenge" ->
//   "challenge"; failed + "registered" -> "registered"; failed -> "failed"; expired +
//   "registered" -> "registered"; expired -> "expired"; any other status with reason
//   "registered" -> "registered", else poll again.
[[nodiscard]] RegistrationPollStep registration_poll_step(const skerrow::State& state);

// Whether a registration id is 1 to 64 of A-Z, a-z, 0-9, "-", "_".
[[nodiscard]] bool is_valid_registration_id(std::string_view id) noexcept;

// The expiry of an accepted registration: "expires_at" read as a provider UTC timestamp,
// or `now` + 86400 when it does not read.
[[nodiscard]] std::int64_t registration_expiry(const skerrow::Accepted& accepted, std::int64_t now);

// The polling interval to keep: "poll_interval" when above 10, else 10.
[[nodiscard]] std::uint64_t registration_poll_interval(const skerrow::Accepted& accepted) noexcept;

// The request bodies.
[[nodiscard]] JsonValue registration_request_body(std::string_view email, std::string_view locale,
                                                  std::span<const unsigned char> public_key);
[[nodiscard]] JsonValue new_host_request_body(std::string_view label, std::string_view domain);

} // namespace kestrum
