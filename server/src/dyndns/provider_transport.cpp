#include "dyndns/provider_transport.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "core/curl_handles.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "dyndns/provider_time_text.hpp"
#include "encoding/ascii_case.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

// A header list whose lines (which hold the Authorization credential) are wiped before
// libcurl frees them.
class WipedHeaderList {
public:
  WipedHeaderList() = default;
  WipedHeaderList(const WipedHeaderList&) = delete;
  WipedHeaderList& operator=(const WipedHeaderList&) = delete;
  ~WipedHeaderList() {
    for (curl_slist* item = list_.get(); item != nullptr; item = item->next) {
      OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
  }
  bool append(std::string line) {
    const bool appended = append_curl_line(list_, line.c_str());
    wipe_secret(line);
    return appended;
  }
  [[nodiscard]] curl_slist* get() const noexcept { return list_.get(); }

private:
  CurlListPtr list_;
};

struct ReplyCollector {
  CurlBody body{kProviderReplyBodyLimit};
  std::optional<std::string> retry_after;
};

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collector = *static_cast<ReplyCollector*>(user);
  const std::string_view line(data, size * count);
  static constexpr std::string_view kName = "retry-after:";
  if (line.size() >= kName.size() && encoding::ascii_iequals(line.substr(0, kName.size()), kName)) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    if (!collector.retry_after) {
      collector.retry_after = std::string(value);
    }
  }
  // A new status line (an interim 1xx answer) starts the headers of another answer.
  if (line.starts_with("HTTP/")) {
    collector.retry_after.reset();
  }
  return size * count;
}

} // namespace

ProviderRequest::~ProviderRequest() {
  for (auto& [name, value] : headers) {
    wipe_secret(value);
  }
  if (body) {
    wipe_secret(*body);
  }
}

std::optional<std::string_view> ProviderRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (encoding::ascii_iequals(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

WipeReplyOnExit::~WipeReplyOnExit() {
  if (reply_) {
    wipe_secret(reply_->body);
  }
}

namespace {

// One libcurl exchange under `limits`, without a line; the reply's body is wiped when it
// is not handed out.
HttpExchangeResult perform_exchange(const ProviderRequest& request,
                                    const HttpExchangeLimits& limits) {
  HttpExchangeResult result;
  const CurlEasyPtr curl = new_curl_easy();
  if (!curl) {
    result.error = "client set-up failed";
    return result;
  }
  CURL* handle = curl.get();
  WipedHeaderList headers;
  bool set = true;
  for (const auto& [name, value] : request.headers) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    set = set && headers.append(std::move(line));
  }
  ReplyCollector collector;
  collector.body.limit = limits.body_limit;
  const long family = request.family == ProviderRequest::Family::Ipv6Only ? CURL_IPRESOLVE_V6
                                                                          : CURL_IPRESOLVE_V4;
  set = set && curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, limits.protocols.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(limits.time_limit.count())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_IPRESOLVE, family) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlBody::take) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collector.body) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collector) == CURLE_OK;
  if (!limits.trusted_certificates_file.empty()) {
    set = set && curl_easy_setopt(handle, CURLOPT_CAINFO,
                                  limits.trusted_certificates_file.c_str()) == CURLE_OK;
  }
  switch (request.method) {
  case ProviderRequest::Method::Get:
    set = set && curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    break;
  case ProviderRequest::Method::Post: {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    set = set && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) ==
              CURLE_OK &&
          curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    break;
  }
  case ProviderRequest::Method::Delete:
    set = set && curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
    break;
  }
  if (!set) {
    result.error = "client set-up failed";
    return result;
  }
  const CURLcode outcome = curl_easy_perform(handle);
  long status = 0;
  (void)curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (outcome != CURLE_OK || status <= 0 || status > 0xFFFF) {
    result.error = collector.body.too_long
                       ? "body longer than " + std::to_string(limits.body_limit) + " bytes"
                       : std::string(curl_easy_strerror(outcome));
    if (status > 0 && status <= 0xFFFF) {
      result.status = static_cast<std::uint16_t>(status);
    }
    wipe_secret(collector.body.text);
    return result;
  }
  ProviderReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  if (collector.retry_after) {
    reply.retry_after = parse_retry_after(*collector.retry_after, unix_time_now_secs());
  }
  reply.body = std::move(collector.body.text);
  result.reply = std::move(reply);
  return result;
}

} // namespace

HttpExchangeResult SkerrowTransport::exchange(const ProviderRequest&, const HttpExchangeLimits&) const {
  HttpExchangeResult result;
  result.error = "offline";
  return result;
}

std::optional<ProviderReply> OnlineSkerrowTransport::send(const ProviderRequest& request) const {
  HttpExchangeLimits limits;
  limits.time_limit = limit_;
  limits.trusted_certificates_file = trusted_certificates_file_;
  HttpExchangeResult result = perform_exchange(request, limits);
  if (result.reply) {
    return std::move(result.reply);
  }
  if (result.status) {
    DiagnosticLine("KESTRUM_SKERROW_UNREADABLE")
        .field("status", *result.status)
        .field("error", result.error)
        .emit();
  } else {
    DiagnosticLine("KESTRUM_SKERROW_UNREACHABLE").field("error", result.error).emit();
  }
  return std::nullopt;
}

HttpExchangeResult OnlineSkerrowTransport::exchange(const ProviderRequest& request,
                                                    const HttpExchangeLimits& limits) const {
  if (limits.trusted_certificates_file.empty() && !trusted_certificates_file_.empty()) {
    HttpExchangeLimits own = limits;
    own.trusted_certificates_file = trusted_certificates_file_;
    return perform_exchange(request, own);
  }
  return perform_exchange(request, limits);
}

std::optional<ProviderReply> OfflineSkerrowTransport::send(const ProviderRequest&) const {
  return std::nullopt;
}

std::shared_ptr<const SkerrowTransport> choose_skerrow_transport(std::string_view provider_host) {
  if (std::getenv(std::string(kSkerrowOfflineVariable).c_str()) != nullptr) {
    std::string line = "KESTRUM_SKERROW_OFFLINE ";
    line += kSkerrowOfflineVariable;
    line += " is set; ";
    append_escaped_value(line, provider_host);
    line += " is never contacted";
    DiagnosticLine(line).emit();
    return std::make_shared<OfflineSkerrowTransport>();
  }
  return std::make_shared<OnlineSkerrowTransport>();
}

} // namespace kestrum
