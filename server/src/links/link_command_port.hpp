#pragma once

// The port through which the link receive loop hands commands of linked servers, and the
// initial sync merge its registered accounts, to the linked command executor
// (linked_commands/, a floor above).
//
// The service start installs the executor in the command handler's cell once the
// session runtime exists; until then (and after it is gone) the loop treats every
// command as handled and passes a broadcast on.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame.hpp"
#include "links/link_command_origin.hpp"
#include "persistence/links/linked_account_merge.hpp"

namespace kestrum {

class LinkCommandExecutor {
public:
  virtual ~LinkCommandExecutor() = default;
  // One linked command (a type with a row of link_command_table.hpp). Parameters by
  // value: the execution outlives the caller's expression.
  [[nodiscard]] virtual boost::asio::awaitable<LinkCommandOutcome>
  execute(LinkCommandOrigin origin, LinkFrame frame) = 0;
  // The same command run at once, without waiting, when it can be: its outcome, or none
  // when it is to go through execute() (nothing of it has run then). The receive loop
  // asks only for a command whose row's lane is InCall. This base runs none at once.
  [[nodiscard]] virtual std::optional<LinkCommandOutcome> execute_now(const LinkCommandOrigin& /*origin*/,
                                                                      const LinkFrame& /*frame*/) {
    return std::nullopt;
  }
  // One relayed user message (8100) for a user here or behind another link.
  [[nodiscard]] virtual boost::asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin,
                                                                     LinkFrame frame) = 0;
  // Whether merge_synced_account is to be used; while not, the initial sync merges its
  // accounts alone. This base takes none.
  [[nodiscard]] virtual bool follows_synced_accounts() const { return false; }
  // One registered account of a new link's initial sync, merged with its provenance and
  // then followed up as a changed account is (the user's live session, a newer local
  // deletion passed on): none when the merge failed, else the account when the merge
  // changed it here.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::optional<AccountId>>>
  merge_synced_account(LinkedAccountRecord /*record*/, LinkedAccountExtras /*extras*/) {
    co_return std::nullopt;
  }
};

} // namespace kestrum
