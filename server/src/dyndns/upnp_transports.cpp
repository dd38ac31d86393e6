#include "dyndns/upnp_transports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "core/curl_handles.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/upnp_xml.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::upnp {
namespace {

constexpr std::size_t kSsdpDatagramLimit = 2048;
constexpr std::size_t kSsdpReplyLimit = 16;
constexpr auto kSsdpWait = std::chrono::seconds(4);
constexpr long kUpnpExchangeMillis = 8000;

class UpnpSocket {
public:
  UpnpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  UpnpSocket(const UpnpSocket&) = delete;
  UpnpSocket& operator=(const UpnpSocket&) = delete;
  ~UpnpSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

private:
  int fd_;
};

sockaddr_in ipv4_socket_address(std::uint32_t number, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(number);
  address.sin_port = htons(port);
  return address;
}

struct SsdpTarget {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t bind_address = 0;
  bool loopback = false; // the override: replies come from the address searched
};

// Where the search goes: the multicast group, or the loopback override; none when the
// override is unusable.
std::optional<SsdpTarget> ssdp_target() {
  const char* value = std::getenv(std::string(kSsdpTargetVariable).c_str());
  if (value == nullptr) {
    SsdpTarget target{0xEFFFFFFA, 1900, 0};
    const std::optional<IpAddress> local =
        local_ipv4_toward(IpAddress::from_v4_number(0xC0000201)); // 192.0.2.1, never sent to
    if (local && (local->v4_number() >> 24) != 127) {
      target.bind_address = local->v4_number();
    }
    return target;
  }
  const std::string_view text(value);
  const std::size_t colon = text.rfind(':');
  std::uint16_t port = 0;
  std::optional<IpAddress> host;
  if (colon != std::string_view::npos) {
    host = parse_ipv4_address(text.substr(0, colon));
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
      port = 0;
    }
  }
  if (!host || (host->v4_number() >> 24) != 127 || port == 0) {
    DiagnosticLine("KESTRUM_UPNP_SSDP_TARGET_REFUSED").field("variable", kSsdpTargetVariable).emit();
    return std::nullopt;
  }
  return SsdpTarget{host->v4_number(), port, 0x7F000001, true};
}

// One exchange; none when it failed or its body cannot be taken.
std::optional<SoapReply> upnp_exchange(const std::string& url, const SoapRequest* soap) {
  if (!is_local_http_url(url)) {
    return std::nullopt;
  }
  const CurlEasyPtr handle = new_curl_easy();
  if (!handle) {
    return std::nullopt;
  }
  CurlListPtr headers;
  CurlBody body{kUpnpBodyLimit};
  CURL* h = handle.get();
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kUpnpExchangeMillis) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlBody::take) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  std::string action;
  if (soap != nullptr) {
    action = "SOAPAction: " + soap->action;
    for (const char* line : {"Content-Type: text/xml; charset=\"utf-8\"", action.c_str()}) {
      if (!append_curl_line(headers, line)) {
        return std::nullopt;
      }
    }
    set = set && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(soap->body.size())) ==
              CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, soap->body.data()) == CURLE_OK;
  } else {
    set = set && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!set || curl_easy_perform(h) != CURLE_OK || body.too_long ||
      !encoding::is_valid_utf8(body.text)) {
    return std::nullopt;
  }
  long status = 0;
  (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return SoapReply{static_cast<std::uint16_t>(status), std::move(body.text)};
}

} // namespace

std::optional<IpAddress> local_ipv4_toward(const IpAddress& address) {
  if (!address.is_v4()) {
    return std::nullopt;
  }
  const UpnpSocket socket;
  if (socket.fd() < 0) {
    return std::nullopt;
  }
  const sockaddr_in any = ipv4_socket_address(0, 0);
  const sockaddr_in toward = ipv4_socket_address(address.v4_number(), 1900);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&toward), sizeof toward) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return IpAddress::from_v4_number(ntohl(local.sin_addr.s_addr));
}

std::vector<std::string> UdpSsdpSearch::search(const std::string& request) {
  std::vector<std::string> replies;
  const std::optional<SsdpTarget> target = ssdp_target();
  if (!target) {
    return replies;
  }
  const UpnpSocket socket;
  const sockaddr_in local = ipv4_socket_address(target->bind_address, 0);
  if (socket.fd() < 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return replies;
  }
  timeval wait{};
  wait.tv_sec = std::chrono::seconds(kSsdpWait).count();
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return replies;
  }
  const sockaddr_in group = ipv4_socket_address(target->address, target->port);
  // The loopback override's answers come from the address searched, so the socket is
  // connected to it: where nothing listens there, the refusal the system reports ends
  // the search at once instead of the whole wait for answers that cannot come.
  if (target->loopback &&
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
    return replies;
  }
  if (::sendto(socket.fd(), request.data(), request.size(), 0,
               target->loopback ? nullptr : reinterpret_cast<const sockaddr*>(&group),
               target->loopback ? 0 : sizeof group) < 0) {
    return replies;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSsdpWait;
  std::array<char, kSsdpDatagramLimit> buffer{};
  while (std::chrono::steady_clock::now() < deadline && replies.size() < kSsdpReplyLimit) {
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      break;
    }
    const std::string_view datagram(buffer.data(), static_cast<std::size_t>(got));
    if (encoding::is_valid_utf8(datagram)) {
      replies.emplace_back(datagram);
    }
  }
  return replies;
}

std::optional<std::string> CurlUpnpHttp::get_text(const std::string& url) {
  std::optional<SoapReply> reply = upnp_exchange(url, nullptr);
  if (!reply) {
    return std::nullopt;
  }
  return std::move(reply->body);
}

std::optional<SoapReply> CurlUpnpHttp::post_soap(const std::string& url, const SoapRequest& request) {
  return upnp_exchange(url, &request);
}

} // namespace kestrum::upnp
