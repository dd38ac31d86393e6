/*
 * Handles the frames a linked server sends to be carried across the network: departures, relays
 * addressed to one server, user messages and backup-storage traffic. Each handler is a coroutine
 * that checks the frame and the link before it awaits the departure code, the command executor or
 * the backup exchange, and its verdict tells the receive loop what becomes of the message. Link
 * state is looked up by server name together with generation, so a newer link under the same name
 * is told apart from the one the message came over. Blocking backup calls go through one helper
 * that uses the pool.
 */
#include "links/inbound/relay_messages.hpp"

#include <optional>
#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "links/admission/link_activation.hpp"
#include "links/admission/linked_server_disconnect.hpp"
#include "links/backup/vwb_link_carrier.hpp"
#include "links/inbound/relay_reading.hpp"
#include "links/link_command_port.hpp"
#include "links/link_event_sinks.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;

namespace {

// The inner type is written only when the caller passes one: an 8007 that did not decode has no
// inner type to report.
void log_relay_degraded(std::string_view error_id,
                        std::optional<std::uint16_t> inner = std::nullopt) {
  DiagnosticLine line("KESTRUM_SERVER_LINK_RELAY_DEGRADED");
  line.field("error_id", error_id);
  if (inner) {
    line.field("inner", *inner);
  }
  line.emit();
}

// Null both without a command handler and when the handler has no executor, so callers need a
// single test before they use it.
std::shared_ptr<LinkCommandExecutor> relay_command_executor(const InboundLinkContext& link) {
  const auto& handler = link.desk->runtime().command_handler();
  return handler ? handler->executor() : nullptr;
}

// The server of this link (its own first, then those behind it) that `host` names, and
// the host the link itself is published under.
struct QuitSubject {
  std::int32_t handle = 0;
  std::string ingress_host;
};

// Takes the first match in table order and copies handle and host out, because the publications
// belong to the table. If the link carries A, then B and C behind it, and the host names B, the
// result is B's handle with A's host.
std::optional<QuitSubject> find_quit_subject(const InboundLinkContext& link,
                                             std::string_view host) {
  return link.desk->runtime().with_publications(
      [&](ServerPublicationTable& table) -> std::optional<QuitSubject> {
        const auto servers = table.servers_of_link(link.server_name, link.generation);
        for (const ServerPublication* publication : servers) {
          if (publication_matches_host(host, *publication)) {
            // front() is valid here because the loop body runs only when the link has at least one
            // server.
            return QuitSubject{publication->server_id, servers.front()->host};
          }
        }
        return std::nullopt;
      });
}

// A blocking call of the backup exchange on the pool (in place without one); a job
// that fails answers false.
template <class Work>
asio::awaitable<bool> run_backup_job(BlockingPool* pool, Work work) {
  try {
    if (pool == nullptr) {
      co_return work();
    }
    const bool answer = co_await pool->run(std::move(work));
    co_return answer;
  } catch (const std::exception&) {
    // The caller cannot tell a job that threw from one that answered false; a broadcast backup
    // message is not passed on in either case.
    co_return false;
  }
}

// A relayed frame for another server goes on towards its destination, or is dropped
// with the no-route line when no link leads there.
InboundVerdict relay_onward(ServerLinkRuntime& runtime, const InboundLinkContext& link,
                            const LinkRelayReading& reading, const LinkFrame& frame) {
  // The registry lock is a temporary that ends with this condition. The frame passed on is the
  // whole 8007, not its inner message, so the next server can read destination and origin again.
  if (!runtime.registry().lock()->relay_toward(link.server_name, link.generation, reading.origin,
                                               reading.destination, frame)) {
    log_link_frame_discarded(wire(MessageType::LinkRelayedFrame), "8007-no-route");
    return InboundVerdict::Drop;
  }
  return InboundVerdict::Forward;
}

} // namespace

asio::awaitable<bool> apply_relayed_backup_message(std::shared_ptr<LinkBackupExchange> exchange,
                                                   BlockingPool* pool, LinkFrame frame,
                                                   std::int32_t origin) {
  if (!exchange) {
    co_return false;
  }
  // The job owns a reference to the exchange and its own frame, so both stay alive while it waits
  // on the pool.
  auto apply = [exchange, frame = std::move(frame), origin] {
    // The feature is tested inside the job, at the moment it runs, because it may have been
    // switched off since the job was queued.
    return exchange->is_enabled() && exchange->handle_link_message(origin, frame);
  };
  auto step = run_backup_job(pool, std::move(apply));
  co_return co_await std::move(step);
}

// Tests a closed range, so it relies on the enum values lying between hello and relay reply. 8041
// and 8047 pass; 8048 does not, although inside an 8007 it is still read as a backup type.
bool is_backup_link_message(std::uint16_t type) noexcept {
  return type >= wire(MessageType::BackupLinkHello) &&
         type <= wire(MessageType::BackupLinkRelayReply);
}

// Resolves the quit text to a handle behind this link and hands that handle to
// apply_relayed_departure. The spent flag stays false on the paths that return before that call
// and is true on those after it, even when the departure is refused.
asio::awaitable<ServerQuitEnd> handle_server_quit(InboundLinkContext link,
                                                  InboundLinkMessage message) {
  if (!message.via_broadcast) {
    log_link_frame_discarded(wire(MessageType::LinkServerQuit), "8004-not-broadcast");
    co_return ServerQuitEnd{};
  }
  const std::optional<std::string_view> payload = protocol::decode_link_server_quit(message.frame);
  // The host is a string of its own, not a view into the payload, so it can be used independently
  // of the frame that is moved away below.
  const std::optional<std::string> host =
      payload ? read_server_quit_host(*payload) : std::optional<std::string>();
  if (!host) {
    log_link_frame_discarded(wire(MessageType::LinkServerQuit), "8004-unreadable");
    co_return ServerQuitEnd{};
  }
  const std::optional<QuitSubject> subject = find_quit_subject(link, *host);
  if (!subject) {
    // No such server behind this link: the flood goes on as planned.
    co_return ServerQuitEnd{InboundVerdict::Forward, false};
  }
  const RelayedDeparture result = co_await apply_relayed_departure(
      link.desk, "Handler_SrvRemoteDisconnect from " + subject->ingress_host, message.origin,
      link.server_name, std::move(message.frame), link.generation, subject->handle);
  switch (result) {
  case RelayedDeparture::Applied:
    co_return ServerQuitEnd{InboundVerdict::Forward, true};
  case RelayedDeparture::PeerHandle:
    // The handle belonged to the peer itself, so the link it was reached over has to end too.
    co_return ServerQuitEnd{InboundVerdict::EndLink, true};
  case RelayedDeparture::Refused:
    break;
  }
  log_link_frame_discarded(wire(MessageType::LinkServerQuit), "8004-unknown-server");
  co_return ServerQuitEnd{InboundVerdict::Drop, true};
}

// Sorts the 8007 by the step read_link_relay found. Unreadable, barred, backup and transit frames
// are finished inside the switch; what is left is addressed to this server and must still pass the
// route check before the executor sees it.
asio::awaitable<InboundVerdict> handle_link_relay(InboundLinkContext link,
                                                  InboundLinkMessage message) {
  ServerLinkRuntime& runtime = link.desk->runtime();
  const LinkRelayReading reading =
      read_link_relay(message.frame, link.max_payload, runtime.own_server_id());
  switch (reading.step) {
  case LinkRelayStep::Unreadable:
    log_relay_degraded("relay-8007-unreadable");
    co_return InboundVerdict::Drop;
  case LinkRelayStep::Backup: {
    const std::shared_ptr<LinkBackupExchange> exchange = runtime.backup_exchange();
    const bool local = reading.destination == runtime.own_server_id().value_or(0);
    bool accepted = false;
    {
      // The three registry questions are answered under one lock so that they describe the same
      // moment. The block ends the lock before the coroutine can suspend on the backup job.
      LinkRegistryGuard guard = runtime.registry().lock();
      accepted = link_takes_backup(*guard, link.server_name, link.generation) &&
                 guard->on_canonical_route(link.server_name, link.generation, reading.origin) &&
                 (local || guard->backup_relay_available(reading.destination));
    }
    if (!accepted || !exchange || !exchange->is_enabled()) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DISCARDED")
          .field("message_type", reading.inner_type)
          .field("error_id", "not-relayed")
          .emit();
      co_return InboundVerdict::Drop;
    }
    if (local) {
      auto step = apply_relayed_backup_message(
          exchange, runtime.pool(),
          LinkFrame{reading.inner_type, protocol::SharedBytes::copy_of(reading.inner_payload)},
          reading.origin);
      (void)co_await std::move(step);
      // This server was the destination, so nothing is left to pass on, whether or not the
      // exchange applied the message.
      co_return InboundVerdict::Drop;
    }
    co_return relay_onward(runtime, link, reading, message.frame);
  }
  case LinkRelayStep::NotInTransit:
    log_relay_degraded("relay-8007-not-in-transit", reading.inner_type);
    co_return InboundVerdict::Drop;
  case LinkRelayStep::Transit:
    co_return relay_onward(runtime, link, reading, message.frame);
  case LinkRelayStep::UserRelayUnreadable:
  case LinkRelayStep::UserRelay:
  case LinkRelayStep::Command:
    break;
  }
  // Checked before the unreadable user relay is reported, so a frame from the wrong link gets the
  // off-route line whatever it contains. With several paths through the network, this accepts an
  // origin's messages over one of them only.
  if (!runtime.registry().lock()->on_canonical_route(link.server_name, link.generation,
                                                     reading.origin)) {
    log_relay_degraded("relay-8007-off-canonical-route");
    co_return InboundVerdict::Drop;
  }
  if (reading.step == LinkRelayStep::UserRelayUnreadable) {
    log_link_frame_discarded(wire(MessageType::LinkRelayedFrame), "8007-8100-unreadable");
    co_return InboundVerdict::Drop;
  }
  const std::shared_ptr<LinkCommandExecutor> executor = relay_command_executor(link);
  // The reading holds only a view into the 8007, so the inner message gets a copy of its bytes
  // before it is moved into the executor.
  std::optional<LinkFrame> inner =
      make_link_frame(reading.inner_type, protocol::SharedBytes::copy_of(reading.inner_payload));
  // With no executor, or an inner message that cannot be framed, nothing is run and nothing is
  // logged; the verdict is still Forward.
  if (!executor || !inner) {
    co_return InboundVerdict::Forward;
  }
  const LinkCommandOrigin command{kLinkRouteRelayed, kLinkTextUtf8, reading.origin,
                                  link.generation};
  if (reading.step == LinkRelayStep::UserRelay) {
    // Delivery yields no outcome that is looked at here, unlike a command, whose rejection turns
    // the verdict into Drop.
    co_await executor->deliver_relayed(command, std::move(*inner));
    co_return InboundVerdict::Forward;
  }
  const LinkCommandOutcome outcome = co_await executor->execute(command, std::move(*inner));
  if (outcome == LinkCommandOutcome::NotExecuted) {
    log_link_frame_discarded(wire(MessageType::LinkRelayedFrame), "8007-rejected");
    co_return InboundVerdict::Drop;
  }
  co_return InboundVerdict::Forward;
}

asio::awaitable<InboundVerdict> handle_user_relay(InboundLinkContext link,
                                                  InboundLinkMessage message) {
  // The name and generation must match an established link. The lock is released with the
  // condition, before anything is awaited.
  if (!link.desk->runtime().registry().lock()->link_established(link.server_name,
                                                                link.generation)) {
    log_link_frame_discarded(wire(MessageType::LinkWordFrame), "8100-not-accepted");
    co_return InboundVerdict::Drop;
  }
  // The recipient must read; the executor decodes the rest itself.
  if (!read_user_relay_recipient(message.frame, link.max_payload)) {
    log_link_frame_discarded(wire(MessageType::LinkWordFrame), "8100-unreadable");
    co_return InboundVerdict::Drop;
  }
  if (const std::shared_ptr<LinkCommandExecutor> executor = relay_command_executor(link)) {
    // The route recorded for the executor follows how the 8100 arrived: broadcast when enveloped,
    // addressed when it came directly.
    const LinkCommandOrigin command{message.via_broadcast ? kLinkRouteBroadcast
                                                          : kLinkRouteAddressed,
                                    kLinkTextUtf8, message.origin, link.generation};
    co_await executor->deliver_relayed(command, std::move(message.frame));
  }
  co_return InboundVerdict::Forward;
}

// Hello is judged first and on its own path, before the enabled test, and leads to the record
// sync; the remaining types are applied by the exchange. For broadcast members the answer of the
// job decides whether the message travels on.
asio::awaitable<InboundVerdict> handle_backup_message(InboundLinkContext link,
                                                      InboundLinkMessage message) {
  const std::uint16_t type = message.frame.message_type;
  const bool broadcast_member = type == wire(MessageType::BackupLinkRecord) ||
                                type == wire(MessageType::BackupLinkDeletion) ||
                                type == wire(MessageType::BackupLinkAnnouncement);
  // The verdict for a message this server does not process. An 8042 that is left alone is dropped,
  // while an 8044 is forwarded.
  const InboundVerdict untouched =
      broadcast_member ? InboundVerdict::Drop : InboundVerdict::Forward;
  // Catches both misplacements in one test: a broadcast member that came directly, and any other
  // type that came enveloped.
  if (broadcast_member != message.via_broadcast) {
    co_return untouched;
  }
  ServerLinkRuntime& runtime = link.desk->runtime();
  const std::shared_ptr<LinkBackupExchange> exchange = runtime.backup_exchange();
  std::string host;
  bool carried = false;
  {
    LinkRegistryGuard guard = runtime.registry().lock();
    carried = link_takes_backup(*guard, link.server_name, link.generation);
    // The host is copied under the lock and stays empty when the session has no outbox; the hello
    // is then judged with an empty host.
    if (const LinkSession* session = guard->session(link.server_name); carried && session->outbox) {
      host = session->outbox->host();
    }
  }
  if (!carried || !exchange) {
    co_return untouched;
  }
  if (type == wire(MessageType::BackupLinkHello)) {
    // The body is copied into a string because the job may run on another thread after this
    // statement.
    auto judge = [exchange, body = std::string(message.frame.payload.view()),
                  host = std::move(host)] { return exchange->accept_link_hello(body, host); };
    auto step = run_backup_job(runtime.pool(), std::move(judge));
    const bool accepted = co_await std::move(step);
    if (accepted) {
      start_vwb_link_record_sync(link.desk->shared_runtime(), link.server_name, link.generation,
                                 link.peer_server_id);
    }
    // A hello that was refused is forwarded as well; acceptance only decides whether the sync
    // starts.
    co_return InboundVerdict::Forward;
  }
  if (!exchange->is_enabled()) {
    co_return untouched;
  }
  auto apply = [exchange, origin = message.origin, frame = std::move(message.frame)] {
    return exchange->handle_link_message(origin, frame);
  };
  auto step = run_backup_job(runtime.pool(), std::move(apply));
  const bool changed = co_await std::move(step);
  if (broadcast_member) {
    // Passing on only what changed something here lets a record that is already known stop at this
    // server instead of circulating.
    co_return changed ? InboundVerdict::Forward : InboundVerdict::Drop;
  }
  co_return InboundVerdict::Forward;
}

} // namespace kestrum
