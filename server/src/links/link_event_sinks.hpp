#pragma once

// The objects through which the link receive side reaches local state: the inbound sink
// (users, channels, points, statistics and disconnects reported by linked servers), the
// registered-user sync sink (what linked servers are told about registered users) and
// the link command handler (commands that arrive over a link).
//
// Each holds counted references of the service handles it uses, so those services
// outlive every link task that still holds the object. The objects keep no state of
// their own beyond the handles, whose own locks apply: they are shared between all link
// tasks and safe for concurrent calls. Work that blocks on the database runs on the
// blocking-work pool, never on the calling link's task. The receive side adds the
// remaining operations here, beside the ones below.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/set_once_weak.hpp"
#include "delivery/user_directory.hpp"
#include "guild/guild_link_bridge.hpp"
#include "guild/guild_service.hpp"
#include "links/linked_point_balance.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/local_link_identity.hpp"
#include "points/online_rate_recorder.hpp"

namespace kestrum {

class SessionRegistry;
class OperationLog;

// The service handles the link objects use. `online_rate` and `operation_log` may be
// null (that step is skipped); the others are required. `pool` outlives the service.
struct LinkSinkHandles {
  std::shared_ptr<SessionRegistry> sessions{};
  std::shared_ptr<UserDirectory> directory{};
  std::shared_ptr<OnlineRateRecorder> online_rate{};
  std::shared_ptr<LinkedPointBalanceStore> points{};
  // The guild service once wired; empty while there is no guild.
  std::shared_ptr<SetOnceWeak<GuildService>> guild{};
  // The guild link bridge slot: the same guild service, seen as the bridge through which
  // links hand it messages for guild-relayed users; empty while there is no guild.
  std::shared_ptr<SetOnceWeak<GuildLinkBridge>> guild_bridge{};
  std::shared_ptr<OperationLog> operation_log{};
  BlockingPool* pool = nullptr;
};

class LinkInboundSink {
public:
  LinkInboundSink(LinkSinkHandles handles, LocalLinkIdentity identity, LinkRuntimeSettings settings)
      : handles_(std::move(handles)), identity_(std::move(identity)),
        settings_(std::move(settings)) {}

  [[nodiscard]] const LinkSinkHandles& handles() const noexcept { return handles_; }
  [[nodiscard]] const LocalLinkIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] const LinkRuntimeSettings& settings() const noexcept { return settings_; }

  // A point balance a linked server reported (linked_point_balance.hpp); the account
  // lookup and the store run on the blocking-work pool.
  boost::asio::awaitable<void> linked_point_balance(LinkedPointBalanceReport report) const;

private:
  LinkSinkHandles handles_;
  LocalLinkIdentity identity_;
  LinkRuntimeSettings settings_;
};

class RegisteredSyncSink {
public:
  RegisteredSyncSink(std::shared_ptr<const LinkedServerRepository> repository,
                     std::shared_ptr<SessionRegistry> sessions,
                     std::shared_ptr<LinkedPointBalanceStore> points, BlockingPool* pool,
                     LinkRuntimeSettings settings)
      : repository_(std::move(repository)), sessions_(std::move(sessions)),
        points_(std::move(points)), pool_(pool), settings_(std::move(settings)) {}

  [[nodiscard]] const std::shared_ptr<const LinkedServerRepository>& repository() const noexcept {
    return repository_;
  }
  [[nodiscard]] const std::shared_ptr<SessionRegistry>& sessions() const noexcept {
    return sessions_;
  }
  [[nodiscard]] const std::shared_ptr<LinkedPointBalanceStore>& points() const noexcept {
    return points_;
  }
  [[nodiscard]] BlockingPool* pool() const noexcept { return pool_; }
  [[nodiscard]] const LinkRuntimeSettings& settings() const noexcept { return settings_; }

private:
  std::shared_ptr<const LinkedServerRepository> repository_;
  std::shared_ptr<SessionRegistry> sessions_;
  std::shared_ptr<LinkedPointBalanceStore> points_;
  BlockingPool* pool_;
  LinkRuntimeSettings settings_;
};

// Runs the commands that arrive over a link, with its own copies of the service
// handles. The linked command execution adds its call here.
class LinkCommandHandler {
public:
  explicit LinkCommandHandler(LinkSinkHandles handles) : handles_(std::move(handles)) {}
  [[nodiscard]] const LinkSinkHandles& handles() const noexcept { return handles_; }

private:
  LinkSinkHandles handles_;
};

} // namespace kestrum
