/*
 * Answers one settings request as a coroutine, in a chain where each stage feeds the next: the
 * session's registry snapshot gives level and account, those and the peer address give the
 * requester's view, and the view with the settings snapshot gives the reply frames. The settings
 * read is pushed off to blocking work when a login authority exists and falls back to a direct
 * read otherwise. A request that fails at the first stage skips the rest and still completes with
 * a reply.
 */
#include "login/extension_settings/xkp_settings_event.hpp"

#include <optional>
#include <utility>

#include "accounts/login_auth.hpp"
#include "core/asio_ip_address.hpp"
#include "login/extension_settings/xkp_settings_reply.hpp"
#include "login/extension_settings/xkp_settings_view.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

// The settings as one snapshot; their reads block, so they run as a job of the login
// authority when there is one.
boost::asio::awaitable<ExtensionSettingsSnapshot> read_xkp_settings(const SessionRuntime& runtime,
                                                                    BackupStorageView backup) {
  if (!runtime.login_authority) {
    co_return extension_settings_snapshot(runtime, std::move(backup));
  }
  // The job takes its own copy of `backup`, so the original is still whole for the in-place read
  // below if the job fails. `runtime` is held by reference and must outlive the wait.
  auto job = [&runtime, backup]() -> std::expected<ExtensionSettingsSnapshot, AccountStoreError> {
    return extension_settings_snapshot(runtime, backup);
  };
  auto read = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!read) {
    // The blocking work is unavailable (the server is stopping): read in place.
    co_return extension_settings_snapshot(runtime, std::move(backup));
  }
  co_return std::move(*read);
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_xkp_settings_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  // `content` points into `event`, a by-value parameter kept in the coroutine frame, so it stays
  // valid across the waits below.
  auto* content = std::get_if<XkpSettingsContent>(&event.content);
  std::optional<SessionSnapshot> requester_session;
  if (content != nullptr && event.session && runtime.registry) {
    requester_session = runtime.registry->snapshot_by_session(*event.session);
  }
  if (!requester_session) {
    // An engaged but empty list means no lines; a disengaged one would make the reply list every
    // default key.
    const std::optional<std::vector<std::string>> no_keys{std::vector<std::string>{}};
    const std::size_t max_payload = content != nullptr ? content->max_payload : 0xFFFF;
    co_return complete_with_frames(
        event, build_xkp_settings_reply(no_keys, ExtensionSettingsSnapshot{}, XkpSettingsView{}, 0,
                                        max_payload));
  }
  const SessionIdentity& identity = requester_session->identity;
  std::optional<AccountId> account;
  if (identity.account) {
    account = *identity.account;
  }
  const IpAddress address =
      event.peer ? ip_address_of(event.peer->address()) : IpAddress{};
  const XkpSettingsView requester = co_await compute_xkp_settings_view(
      runtime.login_authority.get(), identity.level, account, address);
  // `content` cannot be null here: `requester_session` is only filled when it was present.
  const ExtensionSettingsSnapshot settings = co_await read_xkp_settings(runtime, content->backup);
  SessionReplyBlocks frames =
      build_xkp_settings_reply(content->keys, settings, requester,
                               static_cast<std::size_t>(content->chunk_limit),
                               static_cast<std::size_t>(content->max_payload));
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
