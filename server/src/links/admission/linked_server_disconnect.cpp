#include "links/admission/linked_server_disconnect.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "encoding/ascii_case.hpp"
#include "links/admission/link_activation.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/linked_server_repository.hpp"
#include "protocol/links/link_envelope.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kDisconnectEvent = 4;

bool same_ascii_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && encoding::ascii_lowercase(a) == encoding::ascii_lowercase(b);
}

struct DirectLinkMatch {
  std::string server_name;
  std::uint64_t generation = 0;
  std::string host;
};

std::optional<DirectLinkMatch> find_direct_link(ServerLinkRuntime& runtime, std::string_view host,
                                          std::optional<std::uint16_t> port) {
  return runtime.with_publications([&](ServerPublicationTable& table) -> std::optional<DirectLinkMatch> {
    for (const std::string& name : table.primary_hosts()) {
      std::optional<std::uint64_t> generation;
      {
        LinkRegistryGuard guard = runtime.registry().lock();
        if (const LinkSession* session = guard->session(name)) {
          generation = session->generation;
        }
      }
      const ServerPublication* publication =
          generation ? table.primary_of(name, *generation) : nullptr;
      if (publication != nullptr && publication_matches_host(host, *publication) &&
          (!port || publication->port == *port)) {
        return DirectLinkMatch{name, *generation, publication->host};
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string> find_learned_server(ServerLinkRuntime& runtime, std::string_view host) {
  return runtime.with_publications([&](ServerPublicationTable& table) -> std::optional<std::string> {
    for (const ServerPublication& publication : table.publications()) {
      if (publication_matches_host(host, publication)) {
        return publication.host;
      }
    }
    return std::nullopt;
  });
}

// The stored row of a server nothing publishes (linked once, or never up): its host, or
// none without a row, a store, or on a store failure.
asio::awaitable<std::optional<std::string>>
find_stored_server(std::shared_ptr<ServerLinkRuntime> runtime, std::string host,
                   std::optional<std::uint16_t> port) {
  std::shared_ptr<const LinkedServerRepository> store = runtime->store();
  if (!store) {
    co_return std::nullopt;
  }
  if (port) {
    host += ':' + std::to_string(*port);
  }
  auto lookup = [store, address = std::move(host)]() -> std::optional<std::string> {
    auto found = store->find_by_address(address);
    if (!found || !*found) {
      return std::nullopt;
    }
    return std::move((*found)->host);
  };
  std::optional<std::string> stored;
  if (BlockingPool* pool = runtime->pool(); pool != nullptr) {
    stored = co_await pool->run(std::move(lookup));
  } else {
    stored = lookup();
  }
  co_return stored;
}

// The unlink notice for `link`'s peer alone; none when the link cannot take it now
// (younger than the new-link hold, closing, or gone).
EnvelopedSend queue_unlink_notice(ServerLinkRuntime& runtime, const DirectLinkMatch& link,
                                  std::string_view actor) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return {};
  }
  LinkRegistryGuard guard = runtime.registry().lock();
  const std::optional<std::int32_t> peer = guard->direct_server_id(link.server_name, link.generation);
  if (!peer) {
    return {};
  }
  return guard->send_enveloped_to_server(
      *peer, link.generation, *own,
      LinkFrame{wire(MessageType::LinkServerUnlink), protocol::SharedBytes::copy_of(actor)});
}

} // namespace

bool publication_matches_host(std::string_view host, const ServerPublication& publication) {
  return same_ascii_fold(host, publication.host) ||
         (!publication.alias.empty() && same_ascii_fold(host, publication.alias));
}

asio::awaitable<DisconnectResult> disconnect_linked_server(std::shared_ptr<LinkAdmissionDesk> desk,
                                                           std::string host, std::string actor,
                                                           std::optional<std::uint16_t> port,
                                                           bool notify_peer) {
  ServerLinkRuntime& runtime = desk->runtime();
  const std::optional<DirectLinkMatch> link = find_direct_link(runtime, host, port);
  if (!link) {
    if (std::optional<std::string> learned = find_learned_server(runtime, host)) {
      co_return DisconnectResult{DisconnectOutcome::NotLinked, std::move(*learned)};
    }
    std::optional<std::string> stored =
        co_await find_stored_server(desk->shared_runtime(), std::move(host), port);
    if (stored) {
      co_return DisconnectResult{DisconnectOutcome::NotLinked, std::move(*stored)};
    }
    co_return DisconnectResult{};
  }
  if (notify_peer) {
    // Its writer gets one turn to send the notice before the link closes, unless it has
    // written it or the link ended already.
    const EnvelopedSend notice = queue_unlink_notice(runtime, *link, actor);
    if (notice.status == EnvelopedSendStatus::Queued && !notice.completion->written() &&
        !notice.link->closed()) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  LinkEvent event{kDisconnectEvent, std::move(actor), false};
  std::string server_name = link->server_name;
  const bool retired = co_await retire_link(desk, std::move(event), std::move(server_name),
                                            link->generation, std::nullopt);
  co_return DisconnectResult{retired ? DisconnectOutcome::Disconnected : DisconnectOutcome::Stale,
                             link->host};
}

} // namespace kestrum
