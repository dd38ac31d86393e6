/*
 * Stores bans on a client's address for the access rules that ask for it, and announces such a ban
 * to local operators and linked servers. store_reflected_bans does the database work and returns
 * how many bans it added; announce_reflected_ban stores nothing, so the two are separate steps for
 * the caller. The stored row, the notice and the link payload share one duration and one reason
 * constant, which keeps them in agreement.
 */
#include "login/access_ban_reflection.hpp"

#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/session_hooks.hpp"
#include "persistence/ban_store.hpp"
#include "persistence/ban_times.hpp"
#include "persistence/random_uuid.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

constexpr std::uint8_t kReflectedBanNoticeKind = 9;

// Existing is kept apart from Failed so that an address already banned is neither counted nor
// logged as a failed write.
enum class ReflectedBanWrite : std::uint8_t { Stored, Existing, Failed };

ReflectedBanWrite store_reflected_ban(const Database& db, const std::string& address,
                                      std::string_view actor, std::int64_t now) {
  // The limit is tested by subtraction because adding first could overflow a signed integer, which
  // is undefined. A `now` exactly kReflectedBanSeconds below the maximum still adds up to the
  // maximum; one second later it is capped there.
  const std::int64_t expires_at = now > std::numeric_limits<std::int64_t>::max() - kReflectedBanSeconds
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : now + kReflectedBanSeconds;
  const std::optional<std::string> id = random_uuid_v4();
  auto banned_text = format_utc_timestamp(now);
  auto expires_text = format_utc_timestamp(expires_at);
  // The id and both time texts must exist before the row is filled, so a failure in one of them
  // writes nothing.
  if (!id || !banned_text || !expires_text) {
    return ReflectedBanWrite::Failed;
  }
  NewBan ban;
  ban.id = *id;
  ban.ip_address = address;
  ban.admin = std::string(actor);
  ban.reason = std::string(kReflectedBanReason);
  ban.banned_at = now;
  ban.banned_at_utc = std::move(*banned_text);
  ban.expires_at = expires_at;
  ban.expires_at_utc = std::move(*expires_text);
  const auto inserted = insert_ban(db, ban);
  if (inserted) {
    return ReflectedBanWrite::Stored;
  }
  return inserted.error().kind == AccountStoreError::Kind::BanAlreadyExists
             ? ReflectedBanWrite::Existing
             : ReflectedBanWrite::Failed;
}

} // namespace

std::size_t store_reflected_bans(const Database& db, std::span<const AccessControlRule> rules,
                                 const IpAddress& client, const ResolvedAddressLookup& resolved,
                                 std::string_view actor, std::int64_t now) {
  const std::string address = ip_address_text(client);
  std::size_t stored = 0;
  for (const AccessControlRule& rule : rules) {
    // The loop does not stop at the first match. If two rules match and the second insert reports
    // BanAlreadyExists, the count stays 1.
    if (!rule.enabled || rule.action != AccessRuleAction::ReflectBan ||
        !access_rule_matches(rule, client, resolved)) {
      continue;
    }
    switch (store_reflected_ban(db, address, actor, now)) {
    case ReflectedBanWrite::Stored:
      ++stored;
      break;
    case ReflectedBanWrite::Existing:
      break;
    case ReflectedBanWrite::Failed:
      // A failed write is logged and the next rule is still tried; the caller sees it only as a
      // ban missing from the count.
      DiagnosticLine("KESTRUM_ACCESS_BAN_REFLECT_DEGRADED write-failed").emit();
      break;
    }
  }
  return stored;
}

// The field order is address, server name, seconds, reason and a closing 0, parted by single
// spaces. The texts go through quote_protocol_word so that a space inside one does not shift the
// fields after it.
std::string reflected_ban_link_payload(std::string_view address, std::string_view server_name) {
  std::string payload = quote_protocol_word(address);
  payload += ' ';
  payload += quote_protocol_word(server_name);
  payload += ' ';
  payload += std::to_string(kReflectedBanSeconds);
  payload += ' ';
  payload += quote_protocol_word(kReflectedBanReason);
  payload += " 0";
  return payload;
}

// `address` is taken by value, so the coroutine frame owns it; `runtime` is a reference and must
// outlive the coroutine, which uses it up to the final broadcast.
boost::asio::awaitable<void> announce_reflected_ban(const SessionRuntime& runtime,
                                                    IpAddress address) {
  const std::string target = ip_address_text(address);
  // The flag may be absent, which counts as off. It governs only the local operator notice, whose
  // result is discarded; the links are told either way.
  if (runtime.linked_ban_notice && runtime.linked_ban_notice->load()) {
    const std::string text =
        render_ban_added(runtime.language, runtime.server_name, target, kReflectedBanReason,
                         static_cast<std::uint64_t>(kReflectedBanSeconds));
    NoticeFields fields(kReflectedBanNoticeKind, 0, runtime.server_name, target);
    fields.fields.emplace_back(0, std::string(kReflectedBanReason));
    (void)operator_notice_privileged_target(runtime, kNoticeCategorySban, text, std::move(fields));
  }
  std::string payload = reflected_ban_link_payload(target, runtime.server_name);
  co_await broadcast_privileged_to_links(runtime, kLinkBanAddedMessage, std::move(payload));
}

} // namespace kestrum
