/*
 * Settles a user reported by a link in two stages. The upsert comes first, and it decides alone
 * when it fails, when a holder keeps the nick or when it replaces no record. A replaced record
 * leads on to the ban lookup, if its level calls for one, and then to a loop of preview and
 * admission. The removal frame for the other links is prepared before the admission and queued
 * after it, under two separate registry locks, so no registry lock is held while the coroutine
 * waits for the pool.
 */
#include "links/admission/linked_user_state.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "links/admission/remote_ban.hpp"
#include "links/frames/server_publication.hpp"
#include "links/link_event_sinks.hpp"

namespace kestrum {

namespace {

// Puts `what` as a bare word after the tag, without the error_id field that the stale-preview line
// carries.
void linked_state_degraded(std::string_view what) {
  DiagnosticLine(fmt::format("KESTRUM_SERVER_LINK_DEGRADED {}", what)).emit();
}

// The 8014 that tells the other links the nick was taken away from its holder.
std::optional<LinkBroadcastTargets> prepare_nick_removal(ServerLinkRuntime& runtime,
                                                         std::string_view nick, std::int32_t origin,
                                                         bool utf8) {
  // Encoding needs no registry, so it runs before the lock is taken; a nick that cannot be encoded
  // gives nullopt.
  const std::optional<LinkFrame> removal = encode_link_name_message(nick, utf8);
  if (!removal) {
    return std::nullopt;
  }
  // The lock ends with this function. The result holds link names with generations and finished
  // envelopes, which queue_prepared uses later under a new lock.
  LinkRegistryGuard guard = runtime.registry().lock();
  return guard->broadcast_targets(origin, std::span(&*removal, 1));
}

void queue_prepared(ServerLinkRuntime& runtime, const LinkBroadcastTargets& prepared) {
  LinkRegistryGuard guard = runtime.registry().lock();
  // The targets were worked out under an earlier lock, so each link is named by name and
  // generation together.
  for (const auto& [name, generation] : prepared.targets) {
    for (const LinkFrame& envelope : prepared.envelopes) {
      guard->send_or_hold(name, generation, envelope);
    }
  }
}

} // namespace

std::string remote_user_address_text(const NetworkUserView& user) {
  // The IPv6 address is the one a ban on this user names, when the link gave one.
  if (user.ipv6_address) {
    return ip_address_text(*user.ipv6_address);
  }
  // Zero stands for no IPv4 address, so the text is empty and not 0.0.0.0.
  if (user.ipv4_address == 0) {
    return {};
  }
  // The published number carries the first octet in its low byte.
  const std::uint32_t a = user.ipv4_address;
  return fmt::format("{}.{}.{}.{}", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, (a >> 24) & 0xFF);
}

// The pool jobs below borrow `record` and `preview` by reference from the coroutine frame, which
// is why each job is awaited before the code goes on.
boost::asio::awaitable<LinkedUserState>
apply_linked_user_state(std::shared_ptr<ServerLinkRuntime> runtime, RemoteUserRecord record,
                        std::int32_t origin, bool utf8, bool record_events) {
  const std::shared_ptr<LinkInboundSink> sink = runtime->inbound();
  if (!sink) {
    co_return LinkedUserState::NotApplied;
  }
  BlockingPool* pool = sink->handles().pool;
  if (pool == nullptr) {
    co_return LinkedUserState::NotApplied;
  }
  // Most reports settle at once; one that claims a held nick reads the account store and
  // goes to the blocking pool, again while the registry cannot evict yet.
  std::expected<LiveUserReport, LinkSinkError> reported =
      sink->report_remote_user(record, record_events, false);
  // Goes round while the report is deferred or its collision preview is stale. The first pass goes
  // straight to the pool; passes 1 to 63 yield first.
  for (int attempt = 0;
       attempt < kLinkedStateAttempts &&
       (reported ? reported->deferred : reported.error() == LinkSinkError::CollisionPreviewStale);
       ++attempt) {
    if (attempt > 0) {
      const auto executor = co_await boost::asio::this_coro::executor;
      // Posting to the executor lets other handlers of the link run before the next try.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    auto report = [sink, &record, record_events] {
      return sink->report_remote_user(record, record_events);
    };
    reported = co_await pool->run(std::move(report));
  }
  // Errors other than a stale preview leave the loop at once and end here, as does a preview still
  // stale after the last try.
  if (!reported) {
    co_return LinkedUserState::NotApplied;
  }
  if (reported->kept_by_holder) {
    co_return LinkedUserState::Kept;
  }
  // With no record replaced, neither the ban lookup nor the settlement runs.
  if (!reported->replaced) {
    co_return LinkedUserState::Applied;
  }
  const NetworkUserView& replaced = *reported->replaced;
  if (remote_ban_applies(replaced.level)) {
    // The lookup uses the name and address of the replaced record, not of the incoming one. Both
    // are copied into the job, and the time is read when the job runs.
    auto lookup = [sink, nick = replaced.name, address = remote_user_address_text(replaced)] {
      return sink->find_inbound_ban(nick, address, unix_time_now_secs());
    };
    auto ban = co_await pool->run(std::move(lookup));
    // There are two layers: no outer value means the lookup failed, an empty inner one means no
    // ban was found. Both go on to the settlement.
    if (!ban) {
      linked_state_degraded("remote-ban-lookup");
    } else if (*ban) {
      (void)announce_remote_ban(*runtime, replaced.name, **ban, origin, utf8);
      // The announcement's result is dropped, so the answer is also Banned when the frames could
      // not be enveloped.
      co_return LinkedUserState::Banned;
    }
  }

  // From here on the incoming record's nick counts.
  const std::string nick = record.entry.name;
  for (int attempt = 0; attempt < kLinkedStateAttempts; ++attempt) {
    if (attempt > 0) {
      const auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    auto take_preview = [sink, &record] {
      return sink->preview_user_collisions(std::span(&record, 1));
    };
    auto preview = co_await pool->run(std::move(take_preview));
    if (!preview) {
      co_return LinkedUserState::NotApplied;
    }
    std::optional<LinkBroadcastTargets> removal;
    if (!preview->entries.empty()) {
      // Built before the admission, so a nick that cannot be encoded stops here while the
      // admission has not yet removed a holder.
      removal = prepare_nick_removal(*runtime, nick, origin, utf8);
      if (!removal) {
        co_return LinkedUserState::NotApplied;
      }
    }
    auto admit = [sink, &preview, &record, record_events] {
      return sink->admit_remote_user_with_preview(*preview, record, record_events);
    };
    auto admitted = co_await pool->run(std::move(admit));
    if (!admitted) {
      co_return LinkedUserState::NotApplied;
    }
    // Getting the record back means the preview was stale and the user was not admitted; the loop
    // takes a new preview for its own `record`.
    if (std::holds_alternative<RemoteUserRecord>(*admitted)) {
      continue;
    }
    AdmissionOutcome& outcome = std::get<AdmissionOutcome>(*admitted);
    if (outcome.kind == AdmissionOutcome::Kind::Added) {
      co_return LinkedUserState::Applied;
    }
    // The user's later login here gave the nick up: no other server took that one for
    // his, so nobody is told of a removal.
    if (outcome.kind == AdmissionOutcome::Kind::LocalEnded && preview->entries.size() == 1 &&
        preview->entries.front().claim == NickClaim::Takes) {
      co_return LinkedUserState::Applied;
    }
    // The link's own earlier report of the user (an update): nobody lost the nick.
    if (outcome.kind == AdmissionOutcome::Kind::Replaced && outcome.replaced &&
        outcome.replaced->link_id == record.entry.link_id &&
        outcome.replaced->link_slot == record.entry.link_slot) {
      co_return LinkedUserState::Applied;
    }
    // The settlement removed a holder: it must be exactly the one the preview named.
    const bool one_settled =
        preview->entries.size() == 1 && preview->entries.front().nick == nick &&
        static_cast<std::uint8_t>(preview->entries.front().may_share) ==
            static_cast<std::uint8_t>(outcome.kind);
    // `removal` is set whenever the preview has an entry, so its test just guards the dereference
    // below. may_share and kind are compared by numeric value: renumbering either changes this
    // check.
    if (!one_settled || !removal) {
      co_return LinkedUserState::NotApplied;
    }
    // Queued after the admission has succeeded, so the other links do not hear of a removal that
    // did not happen.
    queue_prepared(*runtime, *removal);
    sink->announce_remote_departures(outcome.departed);
    co_return LinkedUserState::Applied;
  }
  // Reached when each of the 64 admissions handed the record back.
  DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED")
      .field("error_id", error_text(LinkSinkError::CollisionPreviewStale))
      .emit();
  co_return LinkedUserState::NotApplied;
}

bool handle_behind_link(ServerLinkRuntime& runtime, std::string_view server_name,
                        std::uint64_t generation, std::int32_t handle) {
  // The table is lent to the callback alone, so the answer is computed inside it and just the bool
  // comes out.
  return runtime.with_publications([&](const ServerPublicationTable& table) {
    return table.owns_server_id(server_name, generation, handle);
  });
}

} // namespace kestrum
