/*
 * Carries out a transfer flood verdict: a demotion changes the flooder's level and yields a
 * notice, a ban is stored, announced and followed by closing the flooder's terminals, and other
 * verdicts do nothing. enforce_transfer_flood_limit picks the path and runs its steps in order, so
 * a ban is tried before the terminals go. Only a newly written ban is announced. Failed steps are
 * reported as diagnostic lines rather than to the caller, and a failed ban does not stop the
 * closing.
 */
#include "login/transfers/transfer_flood_enforcement.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "links/session_hooks.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

void flood_degraded(std::string_view outcome) {
  DiagnosticLine(std::string("KESTRUM_TRANSFER_FLOOD_DEGRADED ") + std::string(outcome)).emit();
}

// The demotion: the notice for the flooder and the set-level command as the console.
boost::asio::awaitable<std::optional<protocol::SharedBytes>>
demote_flooder(const SessionRuntime& runtime, const std::string& flooder, bool utf8) {
  const std::string role = level_display_name(runtime, UserLevel::Leech);
  const TextArg args[] = {{"role_display_name", role}};
  const std::string text = protocol::encode_session_text(
      utf8, render_protocol_text(ProtocolTextKey::FLOOD_DEMOTION_NOTICE, runtime.language, args));
  std::optional<protocol::SharedBytes> notice;
  // A notice that cannot be framed is left out, but the demotion still goes ahead.
  if (auto frame = protocol::encode_error_message(text, runtime.max_payload)) {
    notice = std::move(*frame);
  }
  // Strict, unlike the notice above: a replaced character in the payload could name a different
  // user. A name that cannot be written ends the demotion here, with the notice still returned.
  auto name = protocol::encode_session_text_strict(utf8, flooder);
  if (!name) {
    co_return notice;
  }
  bool accepted = false;
  if (runtime.set_user_level_command) {
    // For the flooder "abc" the payload is "abc 0".
    std::string payload = std::move(*name) + " 0";
    std::string actor = runtime.console_username.read();
    auto command = runtime.set_user_level_command(runtime, std::move(actor), UserLevel::Console,
                                                  std::move(payload), utf8);
    accepted = co_await std::move(command);
  } else if (runtime.registry) {
    // A runtime without the set-level command: the flooder's live terminals become Leech.
    for (const SessionSnapshot& terminal :
         runtime.registry->snapshots_by_username(nick_key(flooder))) {
      const DemoteOutcome outcome = runtime.registry->demote_to_leech(terminal.handle);
      // One terminal found is enough; NotFound covers one that left after the snapshot was taken.
      accepted = accepted || outcome != DemoteOutcome::NotFound;
    }
  }
  // Also reached when the runtime has neither the command nor a registry, since accepted then
  // stays false.
  if (!accepted) {
    flood_degraded("demotion-rejected");
  }
  co_return notice;
}

// The ban of `minutes` minutes; true when a new ban was written.
boost::asio::awaitable<bool> write_flood_ban(const SessionRuntime& runtime,
                                             const std::string& flooder, std::uint32_t minutes,
                                             const std::string& reason) {
  // False keeps the caller from announcing a ban that does not exist.
  if (!runtime.login_authority) {
    flood_degraded("ban-store-unavailable");
    co_return false;
  }
  const auto banned_at = static_cast<std::int64_t>(unix_now().value_or(0));
  // Widened before multiplying: the largest 32-bit minute count gives 257698037700 seconds, far
  // beyond 32 bits.
  const std::int64_t duration = std::int64_t{minutes} * 60;
  // The room left is compared before adding, because signed overflow is undefined. A start of 1000
  // with 30 minutes ends at 2800; a sum past the limit is held at the largest value.
  const std::int64_t expires_at = banned_at > std::numeric_limits<std::int64_t>::max() - duration
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : banned_at + duration;
  NewBan ban;
  ban.username = flooder;
  ban.admin = "server: " + runtime.server_name;
  ban.reason = reason;
  ban.banned_at = banned_at;
  ban.expires_at = expires_at;
  // The job owns its database handle and the ban, so it does not lean on this coroutine's locals
  // while it runs elsewhere. It is mutable because it fills in the id and the two timestamp texts.
  auto job = [db = runtime.login_authority->database(),
              ban = std::move(ban)]() mutable -> std::expected<bool, AccountStoreError> {
    const std::optional<std::string> id = random_uuid_v4();
    auto banned_text = format_utc_timestamp(ban.banned_at);
    auto expires_text = format_utc_timestamp(*ban.expires_at);
    // Nothing is inserted without the id and both texts; the default error ends up as
    // "ban-write-failed" below.
    if (!id || !banned_text || !expires_text) {
      return std::unexpected(AccountStoreError{});
    }
    ban.id = *id;
    ban.banned_at_utc = std::move(*banned_text);
    ban.expires_at_utc = std::move(*expires_text);
    auto inserted = insert_ban(db, ban);
    if (!inserted) {
      // An existing ban is not a failure: false means no diagnostic line and no second
      // announcement.
      if (inserted.error().kind == AccountStoreError::Kind::BanAlreadyExists) {
        return false;
      }
      return std::unexpected(std::move(inserted.error()));
    }
    return true;
  };
  auto written = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!written) {
    flood_degraded("ban-write-failed");
    co_return false;
  }
  co_return *written;
}

void tell_operators_of_ban(const SessionRuntime& runtime, const std::string& flooder,
                           std::uint32_t minutes, const std::string& reason) {
  // A missing switch counts as off, and its value is read anew for each ban.
  if (!runtime.linked_ban_notice || !runtime.linked_ban_notice->load()) {
    return;
  }
  const std::string duration = format_duration(runtime.language, std::uint64_t{minutes} * 60);
  const TextArg args[] = {{"server", runtime.server_name},
                          {"target", flooder},
                          {"duration", duration},
                          {"reason", reason}};
  const std::string text =
      render_protocol_text(ProtocolTextKey::BAN_ADDED_WALLOP, runtime.language, args);
  // The notice travels as text and as separate fields; the reason is added to the fields by hand,
  // the name and server through the constructor.
  NoticeFields fields(notice_kind_id(NoticeKind::BanAdd), 0, runtime.server_name, flooder);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeSban, text,
                                          std::move(fields));
}

// The flooder's terminals: their addresses into the per-minute window, then each closed.
void close_flooder_terminals(const SessionRuntime& runtime, const std::string& flooder) {
  if (!runtime.registry) {
    return;
  }
  const std::string key = nick_key(flooder);
  // All addresses are recorded before the first terminal is closed, so a client that reconnects at
  // once finds its address already in the window. Only IPv4 addresses are entered, and only when
  // the recording hook is installed.
  for (const SessionSnapshot& terminal : runtime.registry->snapshots_by_username(key)) {
    if (terminal.address.is_v4() && runtime.record_minute_client_address) {
      runtime.record_minute_client_address(terminal.address,
                                           runtime.connection_limits.load().reconnect_cooldown_enabled);
    }
  }
  // A fresh snapshot, so a terminal that logged in during the first loop is closed too.
  for (const SessionSnapshot& terminal : runtime.registry->snapshots_by_username(key)) {
    // The close request is posted before the signal is raised, so that it is already there when
    // the session reacts.
    runtime.registry->post_close_request(terminal.handle, CloseRequestKind::TransferFlood, 0);
    (void)terminal.control.raise();
  }
}

} // namespace

// Words are quoted so that a space inside a name or reason does not split it. A 30 minute ban
// gives flooder, server, 1800, reason and 0; the length is widened first, as 71582789 minutes
// already pass 32 bits in seconds.
std::string flood_ban_link_payload(std::string_view flooder, std::string_view server_name,
                                   std::uint32_t minutes, std::string_view reason) {
  std::string payload = quote_protocol_word(flooder);
  payload += ' ';
  payload += quote_protocol_word(server_name);
  payload += ' ';
  payload += std::to_string(std::uint64_t{minutes} * 60);
  payload += ' ';
  payload += quote_protocol_word(reason);
  payload += " 0";
  return payload;
}

// The strings are held by value, so they stay valid in the coroutine's frame across the co_await.
boost::asio::awaitable<void> announce_flood_ban(const SessionRuntime& runtime, std::string flooder,
                                                std::uint32_t minutes, std::string reason) {
  tell_operators_of_ban(runtime, flooder, minutes, reason);
  std::string payload = flood_ban_link_payload(flooder, runtime.server_name, minutes, reason);
  co_await broadcast_privileged_to_links(runtime, wire(protocol::MessageType::LinkTimedBan),
                                         std::move(payload));
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>>
enforce_transfer_flood_limit(const SessionRuntime& runtime, TransferFloodVerdict verdict,
                             std::string flooder, FloodReason reason, bool utf8) {
  if (verdict.kind == TransferFloodKind::Demote) {
    co_return co_await demote_flooder(runtime, flooder, utf8);
  }
  if (verdict.kind != TransferFloodKind::Ban) {
    co_return std::nullopt;
  }
  // Zero minutes skips both the ban and its announcement, but the terminals are still closed
  // below.
  if (verdict.minutes != 0) {
    const TextArg args[] = {{"username", flooder}};
    const std::string reason_text = render_protocol_text(
        reason == FloodReason::Download ? ProtocolTextKey::FLOOD_BAN_REASON_DOWNLOAD
                                        : ProtocolTextKey::FLOOD_BAN_REASON_QUEUE,
        runtime.language, args);
    const bool written = co_await write_flood_ban(runtime, flooder, verdict.minutes, reason_text);
    // False stands for a failed write as well as for a ban already in place; neither is announced.
    if (written) {
      co_await announce_flood_ban(runtime, flooder, verdict.minutes, reason_text);
    }
  }
  close_flooder_terminals(runtime, flooder);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>>
DownloadFloodEnforcement::enforce(const SessionRuntime& runtime, TransferFloodVerdict verdict,
                                  std::string flooder, bool utf8) const {
  // Fixes the reason to Download and leaves everything else to the shared function, so both entry
  // points act alike.
  co_return co_await enforce_transfer_flood_limit(runtime, verdict, std::move(flooder),
                                                  FloodReason::Download, utf8);
}

} // namespace kestrum
