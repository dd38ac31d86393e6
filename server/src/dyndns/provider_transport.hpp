#pragma once

// The provider transport: one blocking HTTP exchange with the dynamic DNS provider per
// call, and the one choice at start between the online and the offline transport.
//
// The online transport sends a ProviderRequest with libcurl, building a client per call
// (calls share no connection):
//   - an overall time limit per call (10 seconds unless a test asks for less);
//   - IPv4 only or IPv6 only, as the request says; http and https only;
//   - redirects are not followed: a 3xx, like every status, is an answer;
//   - headers sent in order; POST sends the body (empty when none), GET and DELETE none;
//   - the body is read up to kProviderReplyBodyLimit (16384) bytes;
//   - the first "retry-after" header gives the wait (parse_retry_after, now).
// No answer (name resolution, connection, TLS, time limit, malformed answer) gives none
// and the line "KESTRUM_SKERROW_UNREACHABLE error=<client error>"; an answer whose body
// cannot be read or is longer than the limit gives none and "KESTRUM_SKERROW_UNREADABLE
// status=<status> error=<client error>". No other line: request URLs, headers and bodies
// never reach a line, since they may carry credentials.
//
// The offline transport answers none at once to every request, without a line; the line
// that says the provider is never contacted is written once, when it is chosen.
//
// The same client serves the server's other outside exchange, the update check: through
// `exchange`, with limits of the caller's own and no line, so each caller writes its own.
// The offline transport (and a transport that offers no such exchange) fails it at once.
//
// Secrets: a ProviderRequest wipes its header values and body when destroyed (the
// Authorization value is a credential); a reply's body is the caller's to wipe
// (WipeReplyOnExit). Transports keep no state between calls: any thread may call send
// at any time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dyndns/provider_error.hpp"

namespace kestrum {

struct ProviderRequest {
  enum class Method : std::uint8_t { Get, Post, Delete };
  enum class Family : std::uint8_t { Ipv4Only, Ipv6Only };

  std::string url;
  std::vector<std::pair<std::string, std::string>> headers; // in sending order
  std::optional<std::string> body;
  Method method = Method::Get;
  Family family = Family::Ipv4Only;

  ProviderRequest() = default;
  ProviderRequest(const ProviderRequest&) = default;
  ProviderRequest(ProviderRequest&&) noexcept = default;
  ProviderRequest& operator=(const ProviderRequest&) = default;
  ProviderRequest& operator=(ProviderRequest&&) noexcept = default;
  ~ProviderRequest();

  // The value of the first header of that name (ASCII case ignored), for tests and
  // builders; none when absent.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Wipes the body of `reply` (when there is one) at the end of the scope, whatever the
// outcome, so no answer of the provider outlives its reading.
class WipeReplyOnExit {
public:
  explicit WipeReplyOnExit(std::optional<ProviderReply>& reply) noexcept : reply_(reply) {}
  WipeReplyOnExit(const WipeReplyOnExit&) = delete;
  WipeReplyOnExit& operator=(const WipeReplyOnExit&) = delete;
  ~WipeReplyOnExit();

private:
  std::optional<ProviderReply>& reply_;
};

// What one caller of `exchange` allows: the URL schemes, the overall time limit, the
// largest body, and a file of trusted certificates instead of the system's (tests hand
// in the one of their loopback TLS stub).
struct HttpExchangeLimits {
  std::string protocols = "http,https"; // libcurl's scheme list
  std::chrono::milliseconds time_limit{10'000};
  std::size_t body_limit = kProviderReplyBodyLimit;
  std::string trusted_certificates_file; // empty: the system trust store
};

// The outcome of `exchange`: the answer (any status), or why there is none. `status` is
// set when a server answered but its body could not be read (or was too long).
struct HttpExchangeResult {
  std::optional<ProviderReply> reply;
  std::string error;
  std::optional<std::uint16_t> status;
};

class SkerrowTransport {
public:
  virtual ~SkerrowTransport() = default;
  // The answer, or none (see above). Blocking: run it on the blocking-work pool.
  [[nodiscard]] virtual std::optional<ProviderReply> send(const ProviderRequest& request) const = 0;
  // One exchange under the caller's limits, without a line. Blocking. The default
  // answers nothing, with the error "offline".
  [[nodiscard]] virtual HttpExchangeResult exchange(const ProviderRequest& request,
                                                    const HttpExchangeLimits& limits) const;
};

class OnlineSkerrowTransport final : public SkerrowTransport {
public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10'000};

  // `trusted_certificates_file`: empty for the system trust store (tests name their own).
  explicit OnlineSkerrowTransport(std::chrono::milliseconds limit = kDefaultLimit,
                                  std::string trusted_certificates_file = {})
      : limit_(limit), trusted_certificates_file_(std::move(trusted_certificates_file)) {}
  [[nodiscard]] std::optional<ProviderReply> send(const ProviderRequest& request) const override;
  [[nodiscard]] HttpExchangeResult exchange(const ProviderRequest& request,
                                            const HttpExchangeLimits& limits) const override;

private:
  std::chrono::milliseconds limit_;
  std::string trusted_certificates_file_;
};

class OfflineSkerrowTransport final : public SkerrowTransport {
public:
  [[nodiscard]] std::optional<ProviderReply> send(const ProviderRequest& request) const override;
};

inline constexpr std::string_view kSkerrowOfflineVariable = "KESTRUM_SKERROW_OFFLINE";

// The transport of this run: the offline one when KESTRUM_SKERROW_OFFLINE is set (any
// value, the empty one too), with one line "KESTRUM_SKERROW_OFFLINE KESTRUM_SKERROW_OFFLINE
// is set; <provider_host> is never contacted" (the host name of the provider's origin,
// control characters escaped); else the online one, without a line. Call once at start.
[[nodiscard]] std::shared_ptr<const SkerrowTransport>
choose_skerrow_transport(std::string_view provider_host);

} // namespace kestrum
