#include "links/connect/admitted_link.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "links/admission/link_activation.hpp"
#include "links/admission/link_admission.hpp"
#include "links/admission/link_cleanup_worker.hpp"
#include "links/admission/link_read_ahead.hpp"
#include "links/connect/link_answer_watch.hpp"
#include "links/connect/link_tls.hpp"
#include "links/connect/outbound_link_driver.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_text_formatting.hpp"
#include "links/sync/server_routes.hpp"
#include "links/registry/link_outbox_writer.hpp"
#include "protocol/links/link_dialect.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// A link that ran and ended on its own, where no receive code is passed on.
constexpr std::uint16_t kLinkRanOut = 2;

// Why an established link ended, for its log line: which side of the race ended first
// (the stop, the receive side with its close code, the writer).
std::string link_end_reason(std::size_t side, LinkClose receive_code) {
  if (side == 0) {
    return "shutdown";
  }
  if (side == 2) {
    return "send-ended";
  }
  switch (receive_code) {
  case LinkClose::Ended:
    return "peer-closed";
  case LinkClose::ReadFailed:
    return "read-failed";
  case LinkClose::SyncLimit:
    return "sync-limit";
  }
  return "receive-" + std::to_string(std::to_underlying(receive_code));
}

// One line per established link that ends, so that the log tells a link that ran from
// one that never came up.
void log_link_end(const AuthenticatedLinkPeer& peer, std::string_view reason) {
  DiagnosticLine("KESTRUM_SERVER_LINK_ENDED")
      .field("direction", peer.inbound ? "inbound" : "outbound")
      .field("host", link_log_text(peer.server_name, true))
      .field("reason", reason)
      .emit();
}

// The one line saying the link is up: the peer passed its check (this side checked its
// password, or it accepted this side's), both initial syncs are through, and the link
// carries traffic from now on.
void log_link_linked(const AuthenticatedLinkPeer& peer) {
  DiagnosticLine("KESTRUM_SERVER_LINK_LINKED")
      .field("direction", peer.inbound ? "inbound" : "outbound")
      .field("host", link_log_text(peer.server_name, true))
      .field("port", peer.port)
      .field("dialect", link_dialect_name(peer.dialect))
      .field("tls", peer.tls ? "on" : "off")
      .emit();
}

// Registers the peer and claims its session; the session's handles, or none when either
// step is refused (nothing is left behind: the reservation stays for the lease).
std::optional<LinkAdmission> admit_and_claim(SharedLinkRegistry& shared, const AuthenticatedLinkPeer& peer) {
  auto guard = shared.lock();
  std::optional<LinkAdmission> admitted =
      register_link(*guard, LinkAdmissionRequest{peer.server_name, peer.peer_console_name,
                                                 peer.generation, peer.peer_server_id,
                                                 peer.inbound, peer.dialect});
  if (!admitted || !guard->begin_handshake(peer.server_name, peer.generation)) {
    return std::nullopt;
  }
  return admitted;
}

// What the peer's sync may put in memory before this side's receive loop reads it: its
// whole budget, at most what the receive loop collects of a sync.
std::uint64_t link_read_ahead_limit(const ServerLinkRuntime& runtime) {
  const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound();
  return sink ? std::min(sink->sync_budget().total, kLinkSyncByteCap) : kLinkSyncByteCap;
}

// Until the link's own stop value changes or the runtime stops every link.
asio::awaitable<void> wait_for_stop(std::optional<WatchSubscription<bool>>& stop,
                                    const std::shared_ptr<WatchValue<bool>>& halt) {
  using namespace kestrum::race_operators;
  WatchSubscription<bool> halted = halt->subscribe(co_await asio::this_coro::executor);
  if (halted.current()) {
    co_return;
  }
  if (stop) {
    (void)co_await (stop->changed() || halted.changed());
  } else {
    (void)co_await halted.changed();
  }
}

// This side's sync as the read-ahead awaits it: whether it was sent, its cause kept in
// `failure` when not (the caller's, which it awaits this before it goes).
asio::awaitable<bool> sync_keeping_failure(InitialLinkSync run, InitialLinkSyncStart start,
                                           std::string& failure) {
  auto syncing = run(std::move(start));
  InitialSyncOutcome done = co_await std::move(syncing);
  if (!done) {
    failure = std::move(done.error());
  }
  co_return done.has_value();
}

// The operators' notice of the link's topology event `kind` (link_topology_kind) about
// the peer.
void publish_link_event(ServerLinkRuntime& runtime, const AuthenticatedLinkPeer& peer,
                        std::uint8_t kind, std::string reason = {}) {
  LinkTopologyEvent event;
  event.kind = kind;
  event.host = peer.host;
  event.reason = std::move(reason);
  runtime.registry().lock()->publish_link_topology_event(event);
}

} // namespace

ServerPublication peer_publication(const AuthenticatedLinkPeer& peer, std::int32_t own_server_id) {
  ServerPublication publication;
  publication.host = encoding::ascii_lowercase(peer.server_name);
  publication.port = peer.port;
  publication.first_text = peer.peer_software;
  publication.second_text = peer.peer_label.empty() ? peer.server_name : peer.peer_label;
  publication.attached_nick = peer.peer_console_name;
  publication.server_id = peer.peer_server_id;
  publication.parent_id = own_server_id;
  publication.available = 1;
  publication.extension_flag = peer.dialect == LinkDialect::Kestrum ? 1 : 0;
  return publication;
}

asio::awaitable<LinkClose> drop_link_frames(LinkInboundStart start) {
  const auto max_payload =
      static_cast<std::uint16_t>(std::min<std::size_t>(start.frame_limit, protocol::kWireMaxPayload));
  for (;;) {
    LinkReadEnd end = LinkReadEnd::Failed;
    auto frame = co_await read_link_frame_within(*start.reader, max_payload, start.big_endian,
                                                 LinkDeadline::max(), &end);
    if (!frame || !*frame) {
      co_return end == LinkReadEnd::EndOfStream ? LinkClose::Ended : LinkClose::ReadFailed;
    }
    if (start.activity) {
      start.activity->store(std::chrono::steady_clock::now());
    }
  }
}

asio::awaitable<std::uint16_t> run_admitted_link(std::shared_ptr<const AdmittedLinkServices> services,
                                                 AuthenticatedLinkPeer peer) {
  using namespace kestrum::race_operators;
  const std::shared_ptr<LinkAdmissionDesk> desk = services->desk.lock();
  if (!desk) {
    co_return link_outcome::NotAdmitted;
  }
  ServerLinkRuntime& runtime = desk->runtime();
  ensure_link_cleanup_worker(desk, services->executor);
  LinkLease lease = desk->lease(peer.server_name, peer.generation);

  std::optional<LinkAdmission> admitted = admit_and_claim(runtime.registry(), peer);
  if (!admitted) {
    co_return link_outcome::NotAdmitted;
  }
  // Backup-storage records travel only on links over TLS: the mark is set before the
  // peer's initial sync, whose end sends the backup hello.
  if (peer.tls) {
    (void)runtime.registry().lock()->allow_backup_relay(peer.server_name, peer.generation);
  }
  LinkStreamHalves halves = split_link_stream(peer.stream);
  peer.stream.reset();

  {
    std::optional<SemaphorePermit> change = co_await desk->change_lock().acquire();
    if (!change) {
      co_return link_outcome::StepFailed;
    }
    if (peer.login_reply) {
      auto written = co_await write_frame_within(*halves.writer, std::move(*peer.login_reply),
                                                 std::chrono::steady_clock::now() + peer.time_limit);
      if (!written || *written) {
        co_return link_outcome::StepFailed;
      }
    }
    bool synced = true;
    std::string failure;
    if (services->run_sync) {
      InitialLinkSyncStart sync{halves.writer,    peer.server_name, peer.generation,
                                peer.dialect,     peer.inbound,     peer.tls,
                                peer.big_endian,  peer.compression, peer.frame_limit,
                                peer.time_limit,  services->desk};
      auto syncing = sync_keeping_failure(services->run_sync, std::move(sync), failure);
      auto reading = run_sync_with_read_ahead(halves.reader, std::move(syncing),
                                              link_read_ahead_limit(runtime));
      LinkSyncReadAhead ahead = co_await std::move(reading);
      synced = ahead.synced;
      halves.reader = std::move(ahead.reader);
    }
    if (!synced) {
      // The operators learn that this link did not come up, and why (not of a stop).
      if (!runtime.stop_watch()->get()) {
        publish_link_event(runtime, peer, link_topology_kind::ConnectFailed,
                           "initial sync failed (" + failure + ")");
      }
      co_return link_outcome::StepFailed;
    }
    const std::int32_t own_id = runtime.own_server_id().value_or(0);
    if (!activate_link(runtime, peer_publication(peer, own_id), peer.server_name, peer.generation,
                       own_id)) {
      co_return peer.inbound ? link_outcome::NotAdmitted : link_outcome::StepFailed;
    }
    lease.mark_activated();
  }
  log_link_linked(peer);
  // Told only now, once both syncs are through and the link carries traffic.
  publish_link_event(runtime, peer,
                     peer.inbound ? link_topology_kind::InboundLinkEstablished
                                  : link_topology_kind::LoginAccepted);

  LinkInboundStart inbound{halves.reader,    peer.server_name,   peer.generation, peer.peer_server_id,
                           peer.dialect,     peer.inbound,       peer.tls,        peer.big_endian,
                           peer.frame_limit, admitted->activity, services->desk,  peer.time_limit};
  auto receive = [&services, &inbound]() -> asio::awaitable<LinkClose> {
    if (services->run_inbound) {
      co_return co_await services->run_inbound(std::move(inbound));
    }
    co_return co_await drop_link_frames(std::move(inbound));
  };
  auto stopped = [&peer, &runtime]() -> asio::awaitable<void> {
    co_await wait_for_stop(peer.stop, runtime.stop_watch());
  };
  auto send = [&admitted, &halves, &peer]() -> asio::awaitable<void> {
    const LinkWriteForm form{.big_endian = peer.big_endian,
                             .bundled = peer.big_endian && peer.compression == LinkCompressionMode::Max,
                             .utf8 = link_dialect_uses_utf8(peer.dialect)};
    co_await run_link_outbox_writer(admitted->outbox, halves.writer, form, peer.time_limit);
  };
  LinkAnswerWatchStart answers{.server_name = peer.server_name,
                               .host = peer.host,
                               .generation = peer.generation,
                               .peer_server_id = peer.peer_server_id,
                               .inbound = peer.inbound,
                               .answers_pings = peer.dialect == LinkDialect::Kestrum,
                               .activity = admitted->activity,
                               .timing = link_answer_timing(peer.time_limit)};
  auto watch = [&desk, &answers]() -> asio::awaitable<void> {
    co_await watch_link_answers(desk->shared_runtime(), std::move(answers));
  };
  // The watch never ends by itself: the link ends with one of the other three.
  const auto ended = co_await (stopped() || receive() || send() || watch());
  halves = {};
  log_link_end(peer, link_end_reason(ended.index(),
                                     ended.index() == 1 ? std::get<1>(ended) : LinkClose::Ended));

  LinkEvent lost{0};
  std::string name = peer.server_name;
  if (co_await retire_link(desk, std::move(lost), std::move(name), peer.generation)) {
    lease.mark_retired();
  }
  switch (ended.index()) {
  case 0:
    co_return link_outcome::Shutdown;
  case 1:
    co_return peer.inbound ? std::to_underlying(std::get<1>(ended)) : kLinkRanOut;
  default:
    co_return kLinkRanOut;
  }
}

LinkAdmissionPort make_link_admission_port(std::shared_ptr<const AdmittedLinkServices> services) {
  return [services = std::move(services)](AuthenticatedLinkPeer peer) -> asio::awaitable<std::uint16_t> {
    return run_admitted_link(services, std::move(peer));
  };
}

} // namespace kestrum
