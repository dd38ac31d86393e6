#include "admin_https/admin_https_provider_replies.hpp"

#include <utility>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace admin_https {

JsonResult JsonObjectCodec::read(JsonTextReader& in, JsonValue::Object& out) {
  if (in.peek_token() != std::optional<unsigned char>('{')) {
    return std::unexpected(in.invalid_type_here("a map"));
  }
  auto value = in.read_value();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = std::move(*value->if_object());
  return {};
}

JsonResult JsonObjectCodec::read(const JsonValue& in, JsonValue::Object& out) {
  const JsonValue::Object* object = in.if_object();
  if (object == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a map"));
  }
  out = *object;
  return {};
}

void JsonObjectCodec::write(std::string& out, const JsonValue::Object& value) {
  JsonValue(value).append_json_text(out);
}

JsonValue JsonObjectCodec::to_value(const JsonValue::Object& value) {
  return JsonValue(value);
}

const JsonDocumentType<ProviderStatusBody>& ProviderStatusBody::json_type() {
  using D = ProviderStatusBody;
  static const JsonDocumentType<D> type("Body", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::status>("status"),
                                        });
  return type;
}

const JsonDocumentType<ProviderCertificateBody>& ProviderCertificateBody::json_type() {
  using D = ProviderCertificateBody;
  static const JsonDocumentType<D> type("Body", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::status>("status"),
                                            json_field<&D::certificate>("certificate").defaulted(),
                                            json_field<&D::private_key>("private_key").defaulted(),
                                            json_field<&D::error>("error").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<ProviderErrorBody>& ProviderErrorBody::json_type() {
  using D = ProviderErrorBody;
  static const JsonDocumentType<D> type("Body", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::error>("error"),
                                        });
  return type;
}

const JsonDocumentType<ProviderHostListBody>& ProviderHostListBody::json_type() {
  using D = ProviderHostListBody;
  static const JsonDocumentType<D> type(
      "Body", JsonUnknownKeys::Skip,
      {
          json_field<&D::hosts, JsonListCodec<JsonValue::Object, JsonObjectCodec>>("hosts"),
      });
  return type;
}

const JsonDocumentType<Summary>& Summary::json_type() {
  using D = Summary;
  static const JsonDocumentType<D> type("Summary", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::status>("status"),
                                            json_field<&D::fingerprint>("fingerprint").defaulted(),
                                        });
  return type;
}

} // namespace admin_https

namespace {

using Kind = ProviderFailure::Kind;

ProviderFailure failure(Kind kind) {
  return ProviderFailure{kind, std::nullopt};
}

std::optional<ProviderCertificateStatus> status_word(std::string_view word) {
  if (word == "pending") {
    return ProviderCertificateStatus::Pending;
  }
  if (word == "issued") {
    return ProviderCertificateStatus::Issued;
  }
  if (word == "failed") {
    return ProviderCertificateStatus::Failed;
  }
  return std::nullopt;
}

// The body as the document, or none when it is unreadable (too long included).
template <class Body>
std::optional<Body> read_body(std::string_view body) {
  if (body.size() > kProviderReplyBodyLimit) {
    return std::nullopt;
  }
  auto read = json_from_text<Body>(body);
  if (!read) {
    return std::nullopt;
  }
  return std::move(*read);
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The table's rows other than 2xx (and the state question's 404, which its reader
// takes first).
ProviderFailure failure_of_status(std::uint16_t status) {
  switch (status) {
  case 401:
    return failure(Kind::BadCredentials);
  case 403:
    return failure(Kind::Forbidden);
  case 400:
  case 404:
  case 409:
  case 422:
    return failure(Kind::Rejected);
  case 429:
    return failure(Kind::RateLimited);
  case 503:
    return failure(Kind::Unavailable);
  default:
    return failure(Kind::Unexpected);
  }
}

ProviderHostSummary summary_of_entry(const JsonValue::Object& entry) {
  const auto certificate = entry.find("certificate");
  if (certificate == entry.end()) {
    return {ProviderHostSummary::Kind::NoCertificateKey, {}, std::nullopt};
  }
  if (certificate->second.is_null()) {
    return {ProviderHostSummary::Kind::NoCertificate, {}, std::nullopt};
  }
  auto summary = json_from_value<admin_https::Summary>(certificate->second);
  if (!summary) {
    return {ProviderHostSummary::Kind::Unexpected, {}, std::nullopt};
  }
  const std::optional<ProviderCertificateStatus> status = status_word(summary->status);
  if (!status) {
    return {ProviderHostSummary::Kind::Unexpected, {}, std::nullopt};
  }
  if (summary->fingerprint) {
    *summary->fingerprint = encoding::ascii_lowercase(*summary->fingerprint);
  }
  return {ProviderHostSummary::Kind::Certificate, *status, std::move(summary->fingerprint)};
}

ProviderHostSummary summary_of_host(const std::vector<JsonValue::Object>& entries,
                                    std::string_view wanted) {
  for (const JsonValue::Object& entry : entries) {
    const auto fqdn = entry.find("fqdn");
    if (fqdn == entry.end()) {
      continue;
    }
    const std::string* name = fqdn->second.if_string();
    if (name != nullptr && encoding::ascii_iequals(*name, wanted)) {
      return summary_of_entry(entry);
    }
  }
  return {};
}

constexpr std::size_t kReasonCharacters = 200;

} // namespace

std::expected<ProviderCertificateStatus, ProviderFailure>
read_certificate_request_reply(const std::optional<ProviderReply>& reply) {
  if (!reply) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  if (!is_success(reply->status)) {
    ProviderFailure failed = failure_of_status(reply->status);
    if (failed.kind == Kind::RateLimited) {
      failed.retry_after = reply->retry_after;
    }
    return std::unexpected(failed);
  }
  const auto body = read_body<admin_https::ProviderStatusBody>(reply->body);
  if (!body) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  const std::optional<ProviderCertificateStatus> status = status_word(body->status);
  if (!status) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  return *status;
}

std::expected<CertificateStateOutcome, ProviderFailure>
read_certificate_state_reply(std::optional<ProviderReply> reply) {
  if (!reply) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  if (reply->status == 404) {
    const auto body = read_body<admin_https::ProviderErrorBody>(reply->body);
    if (body && body->error == "not_requested") {
      return CertificateStateOutcome{
          CertificateStateOutcome::Kind::NotRequested, {}, {}, std::nullopt};
    }
    return std::unexpected(failure(Kind::Rejected));
  }
  if (!is_success(reply->status)) {
    return std::unexpected(failure_of_status(reply->status));
  }
  auto body = read_body<admin_https::ProviderCertificateBody>(reply->body);
  if (!body) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  const std::optional<ProviderCertificateStatus> status = status_word(body->status);
  if (!status) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  using StateKind = CertificateStateOutcome::Kind;
  switch (*status) {
  case ProviderCertificateStatus::Pending:
    return CertificateStateOutcome{StateKind::Pending, {}, {}, std::nullopt};
  case ProviderCertificateStatus::Issued:
    if (!body->certificate || !body->private_key) {
      break;
    }
    return CertificateStateOutcome{StateKind::Issued, std::move(*body->certificate),
                                   std::move(*body->private_key), std::nullopt};
  case ProviderCertificateStatus::Failed:
    return CertificateStateOutcome{StateKind::Failed, {}, {}, clean_provider_reason(body->error)};
  }
  return std::unexpected(failure(Kind::Unexpected));
}

std::expected<std::vector<ProviderHostSummary>, ProviderFailure>
read_host_list_reply(const std::optional<ProviderReply>& reply,
                     std::span<const std::string> wanted_hosts) {
  if (!reply) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  if (!is_success(reply->status)) {
    return std::unexpected(failure_of_status(reply->status));
  }
  const auto body = read_body<admin_https::ProviderHostListBody>(reply->body);
  if (!body) {
    return std::unexpected(failure(Kind::Unexpected));
  }
  std::vector<ProviderHostSummary> summaries;
  summaries.reserve(wanted_hosts.size());
  for (const std::string& wanted : wanted_hosts) {
    summaries.push_back(summary_of_host(body->hosts, wanted));
  }
  return summaries;
}

std::optional<std::string> clean_provider_reason(std::optional<std::string_view> reason) {
  if (!reason) {
    return std::nullopt;
  }
  std::string cleaned;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < reason->size() && kept < kReasonCharacters) {
    const encoding::Utf8Step step = encoding::read_utf8_step(*reason, pos);
    if (!encoding::is_control_code_point(step.code_point)) {
      cleaned.append(reason->substr(pos, step.length));
      ++kept;
    }
    pos += step.length;
  }
  if (cleaned.empty()) {
    return std::nullopt;
  }
  return cleaned;
}

} // namespace kestrum
