#pragma once

// ServerLinkRuntimeBuilder: the builder the service start hands to the link start-up
// (server_link_start.hpp). It carries what every runtime it builds shares: the executor
// its tasks run on (loop 0), the blocking pool of the stored rows, and the link status
// notice desk with the envelope limit of the link registry.
//
// build: a full ServerLinkRuntime (the local link identity's link number is this
// server's server id), shared, with its self-handle installed. build_fallback: the same
// record without a local link identity over the given topology: it links nothing and
// every relay answers RuntimeUnavailable. build_tls_acceptor: the link TLS over the
// given certificate source (none without one: plain links only).

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "links/link_runtime.hpp"
#include "links/registry/link_status_notices.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

class BlockingPool;

struct LinkRuntimeBuilderBase {
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr; // null: stored rows are read in place
  LinkNoticeDesk notices;
  std::size_t link_frame_limit = protocol::kWireMaxPayload;
};

class ServerLinkRuntimeBuilder final : public LinkRuntimeBuilder {
public:
  explicit ServerLinkRuntimeBuilder(LinkRuntimeBuilderBase base) : base_(std::move(base)) {}

  [[nodiscard]] std::shared_ptr<LinkTlsAcceptor> build_tls_acceptor(LinkCertificateResolver resolver) override;
  [[nodiscard]] std::shared_ptr<LinkRuntime> build(LinkRuntimeParts parts) override;
  [[nodiscard]] std::shared_ptr<LinkRuntime> build_fallback(LinkTopology topology) override;

private:
  LinkRuntimeBuilderBase base_;
};

} // namespace kestrum
