#pragma once

// The notification-area icon host. While `serve` runs, the icon shows the number of
// online users and whether a newer release is known, announces a halt of the dynamic
// DNS client, opens the administration page and offers to stop the server. The serve
// body hands it the status sources below once the OpenNap service runs and stops it at
// the end.
//
// This host has no notification area (a headless Linux server): start_tray keeps the
// sources in the handle so they live as long as an icon would, starts no thread and
// writes nothing; stop_tray releases them. The sources themselves are the same as on a
// desktop host (startup/tray_status_sources.hpp), so an icon thread that calls them
// later changes nothing outside this folder.
//
// Every source is called on the icon's own thread, outside the asynchronous runtime, any
// number of times, and answers at once without failing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrum {

struct TrayStatusProviders {
  std::function<std::uint64_t()> online_users; // distinct users online: badge and tooltip
  std::function<std::uint64_t()> client_users; // users the exit item would disconnect
  // The version text of a newer published release, when the update check knows one.
  std::function<std::optional<std::string>()> newer_release;
  // The reason word why the dynamic DNS client is halted; none while it is not.
  std::function<std::optional<std::string>()> dynamic_dns_halt;
  std::function<std::string()> admin_locale;       // the administration UI language code
  std::function<std::string()> admin_page_address; // "http://<address>/"
  std::function<void()> request_shutdown;          // the exit item: stops the server
};

// A running icon: holds the sources until stop_tray. Move-only.
class TrayHandle {
public:
  explicit TrayHandle(TrayStatusProviders providers)
      : providers_(std::make_unique<TrayStatusProviders>(std::move(providers))) {}

  // The sources while the icon runs; null after stop_tray.
  [[nodiscard]] const TrayStatusProviders* providers() const noexcept { return providers_.get(); }

private:
  friend void stop_tray(TrayHandle& handle) noexcept;
  std::unique_ptr<TrayStatusProviders> providers_;
};

// Starts the icon with `providers`. Here: no thread and no line; always a handle.
[[nodiscard]] std::optional<TrayHandle> start_tray(TrayStatusProviders providers);

// Stops the icon and releases its sources (and what they captured). Idempotent.
void stop_tray(TrayHandle& handle) noexcept;

} // namespace kestrum
