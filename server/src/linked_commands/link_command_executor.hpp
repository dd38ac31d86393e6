#pragma once

// The linked command executor: one execution per command that a linked server sent and
// the link receive loop does not apply itself. It routes the command by type and route
// (the rows of links/link_command_table.hpp), checks the sender once where the row
// names a sender level (linked_sender_gate.hpp), runs the operation bound to the row's
// family and ends with one LinkCommandOutcome. Answers never travel back through the
// outcome: users are answered through delivery, the sending server over its link,
// operators through their notices; replies that a command body builds for a remote
// actor are dropped.
//
// A relayed user message (8100: the inner type, the recipient's nick, the inner payload)
// goes to deliver_link_relayed_frame (delivery/messages/link_relayed_frame.hpp); one that does not
// decode is dropped with "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=8100
// error_id=8100-unreadable".
//
// Executions run concurrently on the asynchronous runtime and share the context, whose
// services each have their own lock; the executor takes none and holds none across a
// suspension.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/link_command_port.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_link_command(std::shared_ptr<const LinkedCommandContext> context, LinkCommandOrigin origin,
                 LinkFrame frame);

[[nodiscard]] boost::asio::awaitable<void>
deliver_relayed_user_message(std::shared_ptr<const LinkedCommandContext> context,
                             LinkCommandOrigin origin, LinkFrame frame);

class LinkedCommandExecutor final : public LinkCommandExecutor {
public:
  explicit LinkedCommandExecutor(std::shared_ptr<const LinkedCommandContext> context)
      : context_(std::move(context)) {}

  [[nodiscard]] boost::asio::awaitable<LinkCommandOutcome> execute(LinkCommandOrigin origin,
                                                                   LinkFrame frame) override;
  // The form of the family that ends in the call, for a row of lane InCall (a private
  // message to a user here, run_linked_private_message_now); every other command goes
  // through execute().
  [[nodiscard]] std::optional<LinkCommandOutcome> execute_now(const LinkCommandOrigin& origin,
                                                              const LinkFrame& frame) override;
  [[nodiscard]] boost::asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin,
                                                             LinkFrame frame) override;
  // Through apply_registered_account_deletion (registered_account_follow_up.hpp); a
  // newer local account is not sent back (the peer merges it from this server's own
  // initial sync).
  [[nodiscard]] bool follows_synced_accounts() const override {
    return context_ && context_->links;
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<std::optional<AccountId>>>
  merge_synced_account(LinkedAccountRecord record, LinkedAccountExtras extras) override;

private:
  std::shared_ptr<const LinkedCommandContext> context_;
};

} // namespace kestrum
