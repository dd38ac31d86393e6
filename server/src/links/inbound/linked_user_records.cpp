/*
 * Turns one user record from a link into a directory entry and, for a registered user, a points
 * item. has_registered_part decides for both builders, so the entry's registered mark and the
 * existence of an item agree for the same record. The item then goes to
 * deliver_linked_point_balance, which asks the sink whether the nick is behind the link before it
 * reports the balance. The user must therefore be known there under the same generation first, or
 * the item is dropped without a diagnostic line.
 */
#include "links/inbound/linked_user_records.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "links/link_event_sinks.hpp"

namespace kestrum {

namespace {

constexpr std::uint16_t kMuzzledBit = 0x01;
constexpr std::uint16_t kCloakedBit = 0x02;

// A bare cast would wrap: -1 would become 18446744073709551615 transfers, so negatives end as 0
// and 7 stays 7.
std::uint64_t not_negative(std::int64_t value) noexcept {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

} // namespace

bool has_registered_part(const LinkUserRecord& record) noexcept {
  // A missing extension passes, but one present without a balance time fails. A tail of 0 still
  // counts, since only its presence is tested.
  return record.tail.has_value() && !record.credential.empty() &&
         (!record.extension || record.extension->balance_time.has_value());
}

std::optional<LinkedPointBalance> prepare_linked_point_balance(const LinkUserRecord& record,
                                                               bool is_full_state) {
  if (!has_registered_part(record)) {
    return std::nullopt;
  }
  // The check above guarantees the tail, so it is dereferenced without another test. The level
  // stays the raw number here, unlike in the directory entry.
  return LinkedPointBalance{
      .nick = record.name,
      .level = record.level,
      .balance = *record.tail,
      .balance_time = record.extension ? record.extension->balance_time : std::nullopt,
      .credential = SecretBytes::copy_of(record.credential.view()),
      .is_full_state = is_full_state,
  };
}

RemoteUserRecord remote_user_from_link_record(const LinkUserRecord& record,
                                              std::uint64_t generation) {
  RemoteUserRecord remote;
  NetworkUserView& entry = remote.entry;
  entry.name = record.name;
  entry.level = user_level_from_number(record.level).value_or(UserLevel::User);
  // Must be the same cast of the generation as in deliver_linked_point_balance, whose owner lookup
  // compares by this id.
  entry.link_id = static_cast<std::int64_t>(generation);
  entry.link_slot = record.origin_handle;
  entry.link_speed = record.link_speed;
  // The bits are independent: flags 3 sets both states, 2 only cloaked.
  entry.cloaked = (record.flags & kCloakedBit) != 0;
  // The user's own server tells whether he is muzzled: every record it sends (his
  // login, a resync, a first sync) carries it.
  entry.muzzled = (record.flags & kMuzzledBit) != 0;
  entry.client = record.client;
  entry.ipv4_address = record.ipv4;
  if (record.extension && record.extension->ipv6_address &&
      record.extension->ipv6_address->family == IpAddress::Family::V6) {
    entry.ipv6_address = record.extension->ipv6_address;
  }
  entry.data_port = record.data_port;
  entry.login_time = record.counter_h;
  entry.shared_files = record.counter_g;
  entry.transfers.total_uploads = record.counter_a;
  entry.transfers.total_downloads = record.counter_b;
  entry.transfers.current_uploads = not_negative(record.counter_c);
  entry.transfers.current_downloads = not_negative(record.counter_d);
  entry.legacy_password = std::string(record.credential.view());
  // Needs only the tail: without a credential the entry still shows points, though registered is
  // false and no item is made.
  if (record.tail) {
    entry.has_points = true;
    entry.points_balance = *record.tail;
    if (record.extension && record.extension->balance_time) {
      entry.points_second = *record.extension->balance_time;
    }
  }
  remote.registered = has_registered_part(record);
  return remote;
}

boost::asio::awaitable<void>
deliver_linked_point_balance(std::shared_ptr<ServerLinkRuntime> runtime, std::uint64_t generation,
                             LinkedPointBalance item) {
  const std::shared_ptr<LinkInboundSink> sink = runtime->inbound();
  if (!sink) {
    co_return;
  }
  const auto link_id = static_cast<std::int64_t>(generation);
  const std::expected<bool, LinkSinkError> behind = sink->user_on_link(item.nick, link_id);
  // Two layers: no value means the lookup failed and is logged, while a value of false means the
  // user is not behind this link.
  if (!behind) {
    DiagnosticLine("KESTRUM_POINTS_DEGRADED")
        .field("error_id", "link-balance-owner-" + std::string(error_text(behind.error())))
        .emit();
    co_return;
  }
  if (!*behind) {
    co_return;
  }
  // The nick is moved only now, after the lookup has read it.
  LinkedPointBalanceReport report{.variant = item.level,
                                  .nick = std::move(item.nick),
                                  .owner_check_skipped = item.is_full_state,
                                  .sending_link = link_id,
                                  .credential_selector = std::move(item.credential),
                                  .balance = item.balance,
                                  .update_time = item.balance_time};
  co_await sink->linked_point_balance(std::move(report));
}

} // namespace kestrum
