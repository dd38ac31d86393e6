#pragma once

// LinkRuntime: the server-link runtime through which the whole service talks to linked
// servers. So far only what its start-up (server_link_start.hpp) needs: the parts it is
// built from and the builder steps, behind one seam; the link registry work fills in the
// runtime, the topology and the builder in this file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/lifecycle_queue.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_stats_table.hpp"
#include "links/link_supervisor.hpp"
#include "links/registry/link_topology.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/local_link_identity.hpp"
#include "runtime/link_hook.hpp"
#include "tls/tls_entry_store.hpp"

namespace kestrum {

// What the supervisor pass needs of the link runtime: the link registry, the body of the
// outbound link task of one server, and the link timing cell.
struct LinkSupervisorParts {
  std::shared_ptr<LinkRegistryAccess> registry;
  OutboundLinkRunner run_link;
  std::shared_ptr<LinkTiming> timing;
};

// What became of a point change for a user whose balance a linked server may hold.
enum class PointDeltaForward : std::uint8_t {
  Sent,        // on its way to the link that leads to the user's server
  Failed,      // its line written
  NotForLinks, // the links carry no points, or no linked server holds the user
};

class LinkRuntime {
public:
  virtual ~LinkRuntime() = default;

  // The parts of the running-links supervisor; none from a runtime that dials no server
  // (the fallback runtime, and this base): the service then keeps no running-links table.
  [[nodiscard]] virtual std::optional<LinkSupervisorParts> supervisor_parts() { return std::nullopt; }

  // Takes a producer end of the lifecycle queue, through which the runtime hands its
  // own lifecycle work to the lifecycle relay (it counts as a producer while held). This
  // base keeps none.
  virtual void register_lifecycle_producer(LifecycleProducer /*events*/) {}

  // What the status views read of the links: the number of link ids the link registry
  // holds now, and the totals each linked server reported. This base holds no link and
  // keeps no table (0 and null).
  [[nodiscard]] virtual std::uint64_t connected_link_count() const { return 0; }
  [[nodiscard]] virtual std::shared_ptr<const LinkStatsTable> link_stats() const { return nullptr; }

  // The points the links carry (links/publish/point_publications.hpp): a change by
  // `amount` that leaves `balance`, sent towards the server of the user; and the user's
  // current balance told to the linked servers. This base carries no points.
  [[nodiscard]] virtual boost::asio::awaitable<PointDeltaForward>
  forward_point_delta(std::string /*user_name*/, std::int64_t /*amount*/, std::int64_t /*balance*/) {
    co_return PointDeltaForward::NotForLinks;
  }
  virtual boost::asio::awaitable<void> publish_point_balance(std::string /*user_name*/) { co_return; }
};

// Hands the operators' notice of a refused unregistered login on to the linked servers;
// held weakly in the session runtime's forwarder slot, like the hooks. Answers the
// number of direct links the notice was queued for: 0 when there was none, or when the
// notice did not fit `max_payload` or a link's envelope (then nothing is sent, and
// nothing is logged).
class UnregisteredWallopForwarder {
public:
  virtual ~UnregisteredWallopForwarder() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::uint64_t>
  forward_unregistered_login_wallop(std::string notice, std::size_t max_payload) = 0;
};

// One linked server a client may be redirected to, as the link layer reports it, in the
// source's order. `users` and `limit` mean something only when `known` is set (the user
// directory holds the server's current statistics); an `excluded` server is never chosen.
struct RedirectCandidate {
  std::string address; // as clients are to dial it
  std::uint16_t port = 0;
  std::int64_t users = 0;
  std::int64_t limit = 0;
  bool known = false;
  bool excluded = false;

  friend bool operator==(const RedirectCandidate&, const RedirectCandidate&) = default;
};

// The source of redirect candidates that the server-link transport installs in the
// session runtime at start. Thread-safe.
class RedirectCandidateSource {
public:
  virtual ~RedirectCandidateSource() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<RedirectCandidate>>
  redirect_candidates() = 0;
};

// The host text and port that this server advertises to linked servers.
struct AdvertisedLinkEndpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const AdvertisedLinkEndpoint&, const AdvertisedLinkEndpoint&) = default;
};

// Fills the span with random bytes; false when the source failed. Thread-safe.
using LinkRandomSource = std::function<bool(std::span<unsigned char>)>;

// Chooses the certificate of each link TLS handshake: given the current Unix time, the
// certificate entry valid then, or null.
using LinkCertificateResolver =
    std::function<std::shared_ptr<const TlsCertificateEntry>(std::int64_t unix_time)>;

// The link TLS of this server: where both sides of a TLS link take the local link
// certificate from (per handshake, for the current time).
class LinkTlsAcceptor {
public:
  explicit LinkTlsAcceptor(LinkCertificateResolver certificates = {})
      : certificates_(std::move(certificates)) {}
  virtual ~LinkTlsAcceptor() = default;
  [[nodiscard]] const LinkCertificateResolver& certificates() const noexcept { return certificates_; }

private:
  LinkCertificateResolver certificates_;
};

// Everything a full runtime is built from. `tls` null: plain links only.
struct LinkRuntimeParts {
  LinkRuntimeSettings settings;
  LocalLinkIdentity identity;
  LinkTopology topology;
  // The store of linked servers and of their pinned TLS fingerprints, and the source of
  // link passwords.
  std::shared_ptr<const LinkedServerRepository> repository;
  AdvertisedLinkEndpoint endpoint;
  std::shared_ptr<LinkTlsAcceptor> tls;
  std::shared_ptr<RegisteredSyncSink> registered_sync;
  std::shared_ptr<LinkInboundSink> inbound;
  std::shared_ptr<LinkCommandHandler> command_handler;
};

// The runtime builder steps. The builder carries the base settings block and the
// service handle that every runtime, the fallback included, is built over.
class LinkRuntimeBuilder {
public:
  virtual ~LinkRuntimeBuilder() = default;
  // The topology the evidence describes (LinkTopology::from_evidence); none when it
  // does not form a valid topology. Empty evidence always gives one.
  [[nodiscard]] virtual std::optional<LinkTopology>
  topology_from_evidence(const LinkTopologyEvidence& evidence) {
    auto topology = LinkTopology::from_evidence(evidence);
    if (!topology) {
      return std::nullopt;
    }
    return std::move(*topology);
  }
  // A TLS server configuration whose certificate `resolver` picks per handshake; null
  // when it cannot be built.
  [[nodiscard]] virtual std::shared_ptr<LinkTlsAcceptor>
  build_tls_acceptor(LinkCertificateResolver resolver) = 0;
  // Builds the full runtime, gives it its weak self-reference and starts its background
  // task.
  [[nodiscard]] virtual std::shared_ptr<LinkRuntime> build(LinkRuntimeParts parts) = 0;
  // A runtime over `topology` that knows no servers.
  [[nodiscard]] virtual std::shared_ptr<LinkRuntime> build_fallback(LinkTopology topology) = 0;
};

} // namespace kestrum
