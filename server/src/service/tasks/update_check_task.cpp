#include "service/tasks/update_check_task.hpp"

#include <charconv>
#include <exception>
#include <expected>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/provider_transport.hpp"
#include "encoding/ascii_case.hpp"
#include "platform/build_target.hpp"
#include "service/shared/settings_load_step.hpp"
#include "service/tasks/task_timer.hpp"
#include "json/json_codec.hpp"

namespace kestrum {

namespace {

bool stays_in_query(unsigned char c) {
  return encoding::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_';
}

// The next dot-separated part of `text` from `at` as a number (0 when it is none), and
// `at` moved past it and its dot.
std::uint64_t next_version_part(std::string_view text, std::size_t& at) {
  const std::size_t dot = text.find('.', at);
  const std::string_view part = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
  at = dot == std::string_view::npos ? text.size() : dot + 1;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size() || part.empty()) {
    return 0;
  }
  return value;
}

} // namespace

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char raw : value) {
    const auto c = static_cast<unsigned char>(raw);
    if (stays_in_query(c)) {
      encoded.push_back(raw);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

std::string update_check_url(std::string_view endpoint, std::string_view version,
                             std::string_view operating_system, std::string_view architecture) {
  while (endpoint.ends_with('/')) {
    endpoint.remove_suffix(1);
  }
  std::string url(endpoint);
  url.append("?product=").append(percent_encode_query_value(kUpdateCheckProduct));
  url.append("&version=").append(percent_encode_query_value(version));
  url.append("&os=").append(percent_encode_query_value(operating_system));
  url.append("&arch=").append(percent_encode_query_value(architecture));
  return url;
}

std::strong_ordering compare_release_versions(std::string_view left, std::string_view right) {
  std::size_t left_at = 0;
  std::size_t right_at = 0;
  // An empty text is one part, as "".split(".") gives; it counts 0 like any non-number.
  while (left_at < left.size() || right_at < right.size()) {
    const std::uint64_t a = left_at < left.size() ? next_version_part(left, left_at) : 0;
    const std::uint64_t b = right_at < right.size() ? next_version_part(right, right_at) : 0;
    if (a != b) {
      return a <=> b;
    }
  }
  return std::strong_ordering::equal;
}

std::optional<std::string> fetch_update_document(const UpdateCheckClient& client,
                                                 const std::string& url) {
  if (!url.starts_with("https://")) {
    DiagnosticLine("KESTRUM_UPDATE_CHECK_REJECTED not-https").emit();
    return std::nullopt;
  }
  ProviderRequest request;
  request.url = url;
  HttpExchangeLimits limits;
  limits.protocols = "https";
  limits.time_limit = kUpdateCheckTimeLimit;
  limits.body_limit = kUpdateCheckBodyLimit;
  limits.trusted_certificates_file = client.trusted_certificates_file;
  HttpExchangeResult result = client.transport->exchange(request, limits);
  if (!result.reply) {
    DiagnosticLine("KESTRUM_UPDATE_CHECK_DEGRADED").field("error", result.error).emit();
    return std::nullopt;
  }
  if (result.reply->status < 200 || result.reply->status > 299) {
    DiagnosticLine("KESTRUM_UPDATE_CHECK_DEGRADED")
        .field("error", "status " + std::to_string(result.reply->status))
        .emit();
    return std::nullopt;
  }
  return std::move(result.reply->body);
}

std::optional<AvailableRelease> check_for_update(const UpdateCheckClient& client,
                                                 std::string_view endpoint) {
  const std::string url =
      update_check_url(endpoint, client.version, kBuildOperatingSystem, kBuildArchitecture);
  const std::optional<std::string> body = fetch_update_document(client, url);
  if (!body) {
    return std::nullopt;
  }
  std::expected<CheckResponse, JsonReadError> document = json_from_text<CheckResponse>(*body);
  if (!document || !document->latest) {
    return std::nullopt;
  }
  if (compare_release_versions(document->latest->version, client.version) !=
      std::strong_ordering::greater) {
    return std::nullopt;
  }
  return std::move(document->latest);
}

boost::asio::awaitable<void> check_for_update_once(UpdateCheckInputs inputs) {
  std::optional<OpenNapSettings> settings =
      co_await load_settings_step(*inputs.pool, inputs.database);
  if (!settings) {
    co_return;
  }
  if (!settings->runtime.update_check_enabled || settings->runtime.update_check_endpoint.empty()) {
    publish_available_update(*inputs.slot, std::nullopt);
    co_return;
  }
  std::optional<std::optional<AvailableRelease>> found;
  std::string error = "job lost";
  try {
    auto job = [client = inputs.client, endpoint = settings->runtime.update_check_endpoint] {
      return check_for_update(client, endpoint);
    };
    found = co_await inputs.pool->run(std::move(job));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (!found) {
    DiagnosticLine("KESTRUM_UPDATE_CHECK_DEGRADED join").field("error", error).emit();
    co_return;
  }
  publish_available_update(*inputs.slot, std::move(*found));
}

boost::asio::awaitable<void> run_update_check(UpdateCheckInputs inputs,
                                              WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &check_for_update_once, MissedTicks::Delay,
                          std::move(stop));
}

} // namespace kestrum
