#pragma once

// OpenNapListenerRecord: what the OpenNap listener keeps for its whole life besides the
// per-connection context: the session services every logged-in client receives, the
// interval the session side times its rounds by, and the server-link and guild handles
// once those run. Built once by the service start, after the context and the session
// services, in the builder style: a validating constructor, then setters.
//
// A plain value; the handles inside are shared with their other holders.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/session_services.hpp"
#include "session/open_nap_listener_context.hpp"

namespace kestrum {

class LinkAcceptor;
class GuildService;

// Why the record cannot be built.
//   ZeroInterval  the interval is zero
enum class ListenerRecordError : std::uint8_t { ZeroInterval };

[[nodiscard]] std::string_view error_text(ListenerRecordError error) noexcept;
[[nodiscard]] std::string_view error_debug(ListenerRecordError error) noexcept;

struct OpenNapListenerRecord {
  OpenNapListenerContext context;
  SessionServices services;
  SettingsDuration interval; // never zero
  std::shared_ptr<LinkAcceptor> link_runtime; // absent until server links run
  std::shared_ptr<GuildService> guild;        // absent while there is no guild

  // The record over `context` and `services`; ZeroInterval for a zero `interval` (the
  // inputs are then released with the failed call).
  [[nodiscard]] static std::expected<OpenNapListenerRecord, ListenerRecordError>
  create(OpenNapListenerContext context, SessionServices services, SettingsDuration interval);

  // Each replaces one handle in place, releasing the previous one.
  void with_guild(std::shared_ptr<GuildService> next) { guild = std::move(next); }
};

} // namespace kestrum
