#pragma once

// The dynamic DNS provider's answers to the administration HTTPS certificate service,
// and how each answer is classified before its words are looked at.
//
// Reply bodies are JSON text read straight from their bytes: unknown keys are skipped,
// a repeated key is "duplicate field", only whitespace may follow the document, and
// the array form is accepted. All four bodies name themselves "Body" in their errors.
//
//   ProviderStatusBody       {"status": s}                               certificate request
//   ProviderCertificateBody  {"status": s, "certificate": s?, "private_key": s?,
//                             "error": s?}  (array: 1 to 4 elements)     certificate state
//   ProviderErrorBody        {"error": s}                                404 of the state
//   ProviderHostListBody     {"hosts": [object, ...]}                    the account's hosts
//   Summary                  {"status": s, "fingerprint": s?}  (array: 1 or 2 elements),
//                            read from a kept host object's "certificate"
//
// Status words are "pending", "issued" and "failed", compared byte for byte; any other
// word makes the reply unexpected. A body longer than kProviderReplyBodyLimit (the
// transport's bound) counts as unreadable. An unreadable body never throws: it gives
// the outcome the classification table names for it.
//
// A private key read here is a secret: it is moved, never copied, from the body into
// the outcome, and whoever holds the outcome wipes it (wipe_secret) when done. No
// outcome has a debug form. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_https_words.hpp"
#include "dyndns/provider_error.hpp"
#include "json/json_document.hpp"
#include "json/json_value.hpp"

namespace kestrum {

namespace admin_https {

struct ProviderStatusBody {
  std::string status;

  static const JsonDocumentType<ProviderStatusBody>& json_type();
};

struct ProviderCertificateBody {
  std::string status;
  std::optional<std::string> certificate; // PEM chain, leaf first
  std::optional<std::string> private_key; // PEM; a secret
  std::optional<std::string> error;

  static const JsonDocumentType<ProviderCertificateBody>& json_type();
};

struct ProviderErrorBody {
  std::string error;

  static const JsonDocumentType<ProviderErrorBody>& json_type();
};

// Codec of an element of "hosts": any JSON object, kept whole (a key repeated inside it
// keeps its last value); anything else is the type error expecting "a map".
struct JsonObjectCodec {
  static JsonResult read(JsonTextReader& in, JsonValue::Object& out);
  static JsonResult read(const JsonValue& in, JsonValue::Object& out);
  static void write(std::string& out, const JsonValue::Object& value);
  static JsonValue to_value(const JsonValue::Object& value);
};

struct ProviderHostListBody {
  std::vector<JsonValue::Object> hosts;

  static const JsonDocumentType<ProviderHostListBody>& json_type();
};

struct Summary {
  std::string status;
  std::optional<std::string> fingerprint;

  friend bool operator==(const Summary&, const Summary&) = default;
  static const JsonDocumentType<Summary>& json_type();
};

} // namespace admin_https

enum class ProviderCertificateStatus : std::uint8_t { Pending, Issued, Failed };

// How an answer failed, by the classification table.
struct ProviderFailure {
  enum class Kind : std::uint8_t {
    BadCredentials, // 401
    Forbidden,      // 403: the host is suspended
    Rejected,       // 400, 404, 409, 422 (404 of the state question: see below)
    RateLimited,    // 429: `retry_after` of a certificate request, when given
    Unavailable,    // 503
    Unexpected,     // any other status, no answer, or an unreadable success body
  };
  Kind kind = Kind::Unexpected;
  std::optional<std::uint64_t> retry_after;

  friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
};

// The answer to a certificate request (`reply` none: no answer): a 2xx body's status
// word, or the failure. Only here does RateLimited keep the answer's waiting time.
[[nodiscard]] std::expected<ProviderCertificateStatus, ProviderFailure>
read_certificate_request_reply(const std::optional<ProviderReply>& reply);

// The certificate state of one host.
struct CertificateStateOutcome {
  enum class Kind : std::uint8_t {
    Pending,
    Issued,       // `chain` and `private_key` (a secret) both present
    Failed,       // `reason`: the provider's, cleaned (clean_provider_reason)
    NotRequested, // 404 whose error body says "not_requested"
  };
  Kind kind = Kind::Pending;
  std::string chain;
  std::string private_key;
  std::optional<std::string> reason;
};

// The answer to the certificate-state question: as read_certificate_request_reply, with
// ProviderCertificateBody for 2xx ("issued" without both "certificate" and
// "private_key" is Unexpected), except that a 404 reads ProviderErrorBody: "not_requested"
// gives NotRequested, any other text or an unreadable body Rejected.
[[nodiscard]] std::expected<CertificateStateOutcome, ProviderFailure>
read_certificate_state_reply(std::optional<ProviderReply> reply);

// What the host list says of one wanted host name.
struct ProviderHostSummary {
  enum class Kind : std::uint8_t {
    NoEntry,          // no entry whose "fqdn" is a string equal to it ignoring ASCII case
    NoCertificateKey, // the entry has no "certificate" key
    NoCertificate,    // "certificate" is null
    Certificate,      // "certificate" is a Summary with a known status word
    Unexpected,       // "certificate" is no readable Summary, or its status is unknown
  };
  Kind kind = Kind::NoEntry;
  ProviderCertificateStatus status = ProviderCertificateStatus::Pending; // Certificate
  std::optional<std::string> fingerprint; // Certificate; ASCII letters lower-cased

  friend bool operator==(const ProviderHostSummary&, const ProviderHostSummary&) = default;
};

// The answer to the host list: one summary per wanted host, in the order given, from
// the first entry (in list order) that matches it; or the failure.
[[nodiscard]] std::expected<std::vector<ProviderHostSummary>, ProviderFailure>
read_host_list_reply(const std::optional<ProviderReply>& reply,
                     std::span<const std::string> wanted_hosts);

// A failure reason as the service keeps it: the first 200 characters of `reason` that
// are not control characters (U+0000..U+001F and U+007F..U+009F are dropped and not
// counted); none for none or an empty result. `reason` is UTF-8 (a JSON string).
[[nodiscard]] std::optional<std::string>
clean_provider_reason(std::optional<std::string_view> reason);

} // namespace kestrum
