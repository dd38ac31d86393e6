/*
 * Connects the session task to the backup service, running requests, holder steps, totals and the
 * leave notice on the blocking pool when there is one. An inventory request makes the session a
 * member, and both holder work and totals depend on that mark. Holder steps share one runner,
 * which tells a wait cut short from work that threw. A standard exception from a request, a holder
 * step or the leave becomes a log line or a returned text and does not end the session.
 */
#include "session/session_backup.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio_ip_address.hpp"
#include "protocol/frames/message_type.hpp"
#include "session/session_waits.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Sets the member mark once: periodic holder proofs start and the end leaves the
// exchange.
void join_backup_exchange(OpenNapSession& session, const SessionHandle& handle) {
  if (session.xkp_backup_member) {
    return;
  }
  session.xkp_backup_member = true;
  session.holder_proof.schedule_periodic(HolderProofState::Clock::now());
  // A plain lambda that passes copies into the coroutine, so the hook holds no reference to the
  // session object. The shutdown state is read when the hook runs, not when it is set, and an
  // empty callback counts as not shutting down.
  session.closing.backup_leave = [service = session.services.vwb_backup,
                                  pool = session.services.pool, handle,
                                  shutting_down = session.closing.shutting_down] {
    return leave_backup_exchange(service, pool, handle, shutting_down && shutting_down());
  };
}

// Both parameters are taken by value because the coroutine may be created first and awaited later,
// as run_holder_step does, so its frame must own them. Without a pool the work runs inline and
// holds up the calling thread.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_pool(std::shared_ptr<BlockingPool> pool,
                                                            Work work) {
  if (pool) {
    co_return co_await pool->run(std::move(work));
  }
  co_return work();
}

} // namespace

boost::asio::awaitable<SessionStep> serve_backup_message(OpenNapSession& session,
                                                         protocol::Frame frame) {
  const SessionHandle handle = *session.output.accepted_login;
  // Membership is set before the service sees the request, so it stands even when the call below
  // throws. Other message types are passed on without joining.
  if (frame.message_type == wire(MessageType::BackupInventoryRequest)) {
    join_backup_exchange(session, handle);
  }
  VwbSessionIdentity identity;
  identity.username = session.identity->name;
  identity.session = handle;
  identity.outbox = session.outbox_sender;
  identity.payload_limit = session.output.payload_limit;
  identity.flag = session.xkp_backup_flags.registry_flag ? 1 : 0;
  identity.address = ip_address_of(session.peer_address.address());
  std::vector<protocol::Frame> replies;
  try {
    // The frame is copied, not moved, because the catch block still reads its message type.
    auto job = [service = session.services.vwb_backup, identity = std::move(identity), frame] {
      return service->handle_client_request(identity, frame);
    };
    VwbRequestOutcome outcome = co_await on_pool(session.services.pool, std::move(job));
    replies = std::move(outcome.replies);
    if (outcome.flag == 1) {
      // A registration waits for a proof of its file: that proof is to come first.
      session.holder_proof.request_recheck(HolderProofState::Clock::now());
    }
  } catch (const std::exception& error) {
    session_line("KESTRUM_VWB_BACKUP_DEGRADED", session)
        .field("stage", "answer")
        .field("message_type", frame.message_type)
        .field("error_id", "join")
        .field("error", error.what())
        .emit();
    co_return SessionStep::Continue;
  }
  if (replies.empty()) {
    co_return SessionStep::Continue;
  }
  co_return co_await write_frame_list(session.output, replies);
}

// The holder functions below dereference the login handle and call the service unchecked; a true
// result here covers both.
bool takes_part_in_backup(const OpenNapSession& session) noexcept {
  return session.xkp.accepts(XkpAccept::BackupStorage) && session.xkp_backup_member &&
         session.services.vwb_backup != nullptr && session.identity.has_value() &&
         session.output.accepted_login.has_value();
}

namespace {

// Runs `work` on the pool while the session is served; none when it threw (logged as
// the stage's panic).
template <class T, class Work>
boost::asio::awaitable<std::expected<std::optional<T>, SessionStep>>
run_holder_step(OpenNapSession& session, std::string_view stage, Work work) {
  // Catching inside the job turns a throw into an empty result. When T is itself an optional, work
  // that returns none still fills the outer one, so only a throw is logged as a panic.
  auto guarded = [work = std::move(work)]() mutable -> std::optional<T> {
    try {
      return work();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  boost::asio::awaitable<std::optional<T>> step = on_pool(session.services.pool, std::move(guarded));
  auto done = co_await await_while_serving(session, std::move(step));
  if (!done) {
    co_return std::unexpected(done.error());
  }
  if (!*done) {
    session_line("KESTRUM_VWB_BACKUP_DEGRADED", session)
        .field("stage", stage)
        .field("error_id", "panic")
        .emit();
  }
  co_return std::move(*done);
}

} // namespace

boost::asio::awaitable<std::expected<std::optional<VwbHolderCheck>, SessionStep>>
check_backup_holder(OpenNapSession& session) {
  auto work = [service = session.services.vwb_backup, handle = *session.output.accepted_login] {
    return service->check_holder(handle);
  };
  auto checked = co_await run_holder_step<std::optional<VwbHolderCheck>>(session, "holder-check",
                                                                          std::move(work));
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  // Two levels collapse here: a throw (outer empty) and a service that returned no check (inner
  // empty) both reach the caller as none.
  co_return checked->value_or(std::nullopt);
}

boost::asio::awaitable<SessionStep>
record_backup_holder_proof(OpenNapSession& session, BackupKey32 root, HolderProofVerdict verdict) {
  auto work = [service = session.services.vwb_backup, handle = *session.output.accepted_login, root,
               verdict] { return service->register_holder_proof(handle, root, verdict); };
  auto recorded = co_await run_holder_step<std::vector<protocol::Frame>>(session, "holder-proof",
                                                                         std::move(work));
  if (!recorded) {
    co_return recorded.error();
  }
  if (!*recorded || (*recorded)->empty()) {
    co_return SessionStep::Continue;
  }
  co_return co_await write_frame_list(session.output, **recorded);
}

boost::asio::awaitable<SessionStep> attach_backup_holder(OpenNapSession& session,
                                                         std::vector<BackupKey32> roots) {
  auto work = [service = session.services.vwb_backup, handle = *session.output.accepted_login,
               roots = std::move(roots)] {
    service->attach_holder(handle, roots);
    // The value only fills T, which cannot be void; a throw is already logged by the runner, and
    // the session continues either way.
    return true;
  };
  auto attached = co_await run_holder_step<bool>(session, "holder-attach", std::move(work));
  if (!attached) {
    co_return attached.error();
  }
  co_return SessionStep::Continue;
}

namespace {

// A missing list and an empty one differ: no list gives true, an empty list gives false, and a
// list of "vwb.total_used" and "x" gives true.
bool asks_for_backup_totals(const std::optional<std::vector<std::string>>& keys) {
  const auto is_total = [](std::string_view key) {
    return key == "vwb.total_capacity" || key == "vwb.total_used" || key == "vwb.participants";
  };
  if (!keys) {
    return true; // the default list holds all three
  }
  return std::any_of(keys->begin(), keys->end(), is_total);
}

} // namespace

boost::asio::awaitable<BackupTotalsRead>
read_backup_totals(OpenNapSession& session, const std::optional<std::vector<std::string>>& keys) {
  const std::shared_ptr<VwbBackupService> service = session.services.vwb_backup;
  // The enabled test comes last because it needs a non-null service; the login test makes the
  // dereference below valid.
  if (!service || !session.xkp_backup_member || !session.xkp.accepts(XkpAccept::BackupStorage) ||
      !session.output.accepted_login || !asks_for_backup_totals(keys) || !service->is_enabled()) {
    co_return BackupTotalsRead{};
  }
  auto job = [service, handle = *session.output.accepted_login] {
    return service->usage_totals(handle);
  };
  std::expected<std::optional<VwbUsageTotals>, VwbRegistryError> read =
      co_await on_pool(session.services.pool, std::move(job));
  if (!read) {
    session_line("KESTRUM_VWB_BACKUP_DEGRADED", session)
        .field("stage", "settings-totals")
        .field("error_id", error_id(read.error()))
        .field("error", error_text(read.error()))
        .emit();
    co_return BackupTotalsRead{true, std::nullopt};
  }
  // A successful read may still hold no totals; the first field, true only after a read error,
  // keeps the two cases apart.
  co_return BackupTotalsRead{false, *read};
}

// Takes no session object to log with, so a failure comes back as its error text; none means the
// service call returned normally.
boost::asio::awaitable<std::optional<std::string>>
leave_backup_exchange(std::shared_ptr<VwbBackupService> service, std::shared_ptr<BlockingPool> pool,
                      SessionHandle session, bool shutting_down) {
  try {
    auto job = [service, session, shutting_down] {
      service->note_session_state(session, shutting_down);
      return true;
    };
    (void)co_await on_pool(pool, std::move(job));
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

} // namespace kestrum
