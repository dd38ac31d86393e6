#include "linked_commands/linked_account_row.hpp"

#include <optional>
#include <utility>

#include "linked_commands/registered_account_follow_up.hpp"
#include "links/frames/registered_account_row.hpp"
#include "runtime/link_hook.hpp"

namespace kestrum {

namespace {

using O = LinkCommandOutcome;

LinkedAccountRecord account_record_of(RegisteredAccountSummary summary) {
  LinkedAccountRecord record;
  record.level = summary.level;
  record.username = std::move(summary.name);
  record.password.emplace(std::move(summary.credential));
  record.downloads = summary.number_a;
  record.uploads = summary.number_b;
  record.last_ipv4 = static_cast<std::uint32_t>(summary.number_c);
  record.last_seen = summary.number_d;
  record.state_bits = summary.state;
  return record;
}

// The local account sent back; a Kestrum link also learns its version.
std::optional<LinkFrame> account_summary_frame(LinkedAccountRecord record, bool kestrum) {
  const RegisteredAccountVersion version{static_cast<std::int64_t>(record.version),
                                         static_cast<std::int64_t>(record.claimed_at),
                                         static_cast<std::int64_t>(record.created),
                                         static_cast<std::int64_t>(record.registered_at)};
  RegisteredAccountSummary summary;
  summary.name = std::move(record.username);
  if (record.password) {
    summary.credential = std::move(*record.password);
  }
  summary.level = record.level;
  summary.number_a = record.downloads;
  summary.number_b = record.uploads;
  summary.number_c = record.last_ipv4; // written as the signed 32-bit number the row reads back
  summary.number_d = record.last_seen;
  summary.state = record.state_bits;
  if (kestrum) {
    return build_link_message_8020_extended(summary, std::nullopt, Summary8020Email{}, version);
  }
  return build_link_message_8020(summary);
}

bool account_row_carries_email(Registered8020Email::Kind kind) {
  using K = Registered8020Email::Kind;
  return kind == K::Absent || kind == K::Invalid || kind == K::Address;
}

// An address the row does not make readable changes nothing here.
RecoveryEmailAction recovery_email_action(Registered8020Email email) {
  switch (email.kind) {
  case Registered8020Email::Kind::Absent:
    return RecoveryEmailAction{RecoveryEmailAction::Kind::Remove, {}};
  case Registered8020Email::Kind::Address:
    return RecoveryEmailAction{RecoveryEmailAction::Kind::Set, std::move(email.address)};
  default:
    return {};
  }
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_account_row(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame) {
  const std::uint8_t known = context.links ? context.links->dialect_of_generation(origin.generation) : 255;
  const LinkDialect dialect = known <= static_cast<std::uint8_t>(LinkDialect::Vantrel)
                                  ? static_cast<LinkDialect>(known)
                                  : LinkDialect::RozuzUdo24;
  std::optional<RegisteredAccountSummary> summary =
      decode_link_registered_summary(frame, origin.utf8(), dialect);
  if (!summary) {
    co_return O::Dropped;
  }
  LinkedAccountExtras extras;
  RecoveryEmailAction email;
  std::optional<RegisteredAccountVersion> version;
  if (dialect == LinkDialect::Kestrum) {
    const std::string_view payload = frame.payload.view();
    Registered8020Email carried = read_8020_email(payload, origin.utf8());
    if (account_row_carries_email(carried.kind) &&
        !(context.links && context.links->syncs_registered_accounts())) {
      co_return O::Answered;
    }
    email = recovery_email_action(std::move(carried));
    if (const std::optional<RegisteredActivity> activity = read_8020_extension(payload, origin.utf8())) {
      extras.point_balance = LinkedAccountBalance{false, activity->first, activity->second};
    }
    version = read_8020_version(payload, origin.utf8());
  }
  LinkedAccountRecord record = account_record_of(std::move(*summary));
  const std::string name = record.username;
  if (version) {
    record.version = static_cast<std::uint64_t>(version->changed_at);
    record.claimed_at = static_cast<std::uint64_t>(version->claimed_at);
    record.created = static_cast<std::uint64_t>(version->created);
    record.registered_at = static_cast<std::uint64_t>(version->registered_at);
  }
  auto applying = apply_registered_account_deletion(context.runtime, context.links,
                                                    std::move(record), std::move(extras),
                                                    std::move(email));
  RegisteredAccountFollowUp done = co_await std::move(applying);
  switch (done.kind) {
  case RegisteredAccountFollowUp::Kind::Failed:
    co_return O::Dropped;
  case RegisteredAccountFollowUp::Kind::AppliedWithRow: {
    std::optional<LinkFrame> answer =
        account_summary_frame(std::move(*done.local), dialect == LinkDialect::Kestrum);
    const bool sent = answer && context.links->send_to_origin(origin.origin, origin.generation, std::move(*answer));
    co_return sent ? O::Answered : O::Dropped;
  }
  case RegisteredAccountFollowUp::Kind::Applied:
    break;
  }
  // A newer balance or larger totals taken are a change for the servers farther on too.
  const bool news = done.changed || done.figures_taken;
  if (origin.route == kLinkRouteBroadcast) {
    co_return news ? O::Executed : O::Answered;
  }
  // An answer (a newer copy sent back to this server) goes no further by itself, and the
  // servers between took the older copy on its way out: they learn of the newer one as
  // of any change here.
  if (done.changed) {
    publish_relayed_account_change(*context.runtime, name);
  }
  co_return O::Answered;
}

} // namespace kestrum
