#pragma once

// The status sources the serve body hands to the notification-area icon
// (platform/tray_host.hpp) once the OpenNap service runs. The icon calls them on its own
// thread, outside the asynchronous runtime; each takes only the lock of what it reads,
// for a copy, and none fails:
//   online users   distinct user names online (several terminals of a user count once);
//                  0 before the service has a registry
//   client users   the registry's client count (terminals of users whose preferred
//                  terminal is not of the Console level); 0 likewise
//   newer release  the version of the release the update check stored, if any
//   DNS halt       the reason word of the dynamic DNS link's halt code
//                  (dyndns/dynamic_dns_halt_word.hpp); none without a link
//   locale         the stored administration UI locale; the current UI language when
//                  there is no stored locale or it cannot be read
//   admin page     "http://", the administration address, "/" (admin_page_address_text)
//   shutdown       sets the shutdown watch to true (as Ctrl-C does); again is harmless

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_access_state.hpp"
#include "service/shared/available_update.hpp"
#include "async/shutdown_watch.hpp"
#include "platform/tray_host.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

// The dynamic DNS link's current halt code (255: not halted).
using DynamicDnsHaltSource = std::function<std::uint8_t()>;
// The stored administration UI locale; none when it cannot be read.
using UiLocaleReader = std::function<std::optional<std::string>()>;

// Distinct users online in the service's registry; 0 without one.
[[nodiscard]] std::uint64_t online_user_count(const OpenNapService& service);
// The registry's client user count; 0 without one.
[[nodiscard]] std::uint64_t tray_client_users(const OpenNapService& service);
// The users connected to the service, each once and the console not among them: the
// figure the administration shows before a restart or shutdown; 0 without a registry.
[[nodiscard]] std::uint64_t connected_client_users(const OpenNapService& service);
// The halt word of `halt_code()`; none for an empty source.
[[nodiscard]] std::optional<std::string> tray_dynamic_dns_halt(const DynamicDnsHaltSource& halt_code);
// `read_locale()` when it answers; otherwise (or for an empty reader) current_ui_language.
[[nodiscard]] std::string tray_admin_locale(const UiLocaleReader& read_locale);
// "http://<address>/": an IPv4 wildcard address becomes 127.0.0.1 and an IPv6 wildcard
// ::1, the port unchanged; IPv6 in brackets.
[[nodiscard]] std::string admin_page_address_text(const boost::asio::ip::tcp::endpoint& bound);
// The same for the address the access state holds now.
[[nodiscard]] std::string admin_page_address(const AdminAccessState& access);
// Publishes true on the watch.
void tray_request_shutdown(ShutdownWatch& shutdown);

// What the sources capture. `update` null: never a release; `dynamic_dns_halt` or
// `read_locale` empty: as above.
struct TrayStatusInputs {
  OpenNapService service;
  std::shared_ptr<const AdminAccessState> admin_access;
  std::shared_ptr<ShutdownWatch> shutdown;
  std::shared_ptr<const AvailableUpdate> update;
  DynamicDnsHaltSource dynamic_dns_halt;
  UiLocaleReader read_locale;
};

[[nodiscard]] TrayStatusProviders make_tray_status_providers(TrayStatusInputs inputs);

} // namespace kestrum
