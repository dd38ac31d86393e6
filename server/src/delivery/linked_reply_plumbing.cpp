#include "delivery/linked_reply_plumbing.hpp"

#include <utility>

namespace kestrum {

void open_link_browse_plan(const UserEgress& egress, std::uint64_t request_id,
                           SessionSnapshot requester, protocol::Frame default_closing) {
  LinkBrowsePlan plan;
  plan.requester_key = nick_key(requester.identity.name);
  plan.handle = requester.handle;
  plan.requester = std::move(requester);
  plan.default_closing = std::move(default_closing);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  plumbing.plans.insert_or_assign(request_id, std::move(plan));
}

void stop_link_browse_plan(const UserEgress& egress, std::uint64_t request_id) {
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  if (const auto plan = plumbing.plans.find(request_id); plan != plumbing.plans.end()) {
    plan->second.stopped = true;
  }
}

std::optional<LinkBrowseDelivery>
take_link_browse_reply(const UserEgress& egress, std::string_view requester_nick,
                       const SessionHandle& handle, std::uint64_t request_id,
                       std::optional<protocol::Frame> reply, std::uint64_t first,
                       std::uint64_t second) {
  const std::string key = nick_key(requester_nick);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  protocol::Frame frame;
  {
    const std::lock_guard lock(plumbing.plans_mutex);
    const auto plan = plumbing.plans.find(request_id);
    if (plan == plumbing.plans.end() || plan->second.requester_key != key ||
        !plan->second.requester || plan->second.handle != handle || plan->second.stopped) {
      return std::nullopt;
    }
    frame = reply ? std::move(*reply) : plan->second.default_closing;
  }
  auto encoded = protocol::encode_frame(frame, egress.max_payload());
  if (!encoded) {
    cancel_link_browse_plan(egress, requester_nick, handle, request_id);
    return std::nullopt;
  }
  const std::lock_guard lock(plumbing.plans_mutex);
  const auto plan = plumbing.plans.find(request_id);
  // The plan may have been answered or cancelled while the frame was encoded.
  if (plan == plumbing.plans.end() || plan->second.requester_key != key ||
      !plan->second.requester) {
    return std::nullopt;
  }
  LinkBrowseDelivery delivery{std::move(*plan->second.requester), key, std::move(*encoded),
                              plan->second.handle, request_id, first, second};
  plumbing.plans.erase(plan);
  return delivery;
}

void cancel_link_browse_plan(const UserEgress& egress, std::string_view requester_nick,
                             const SessionHandle& handle, std::uint64_t request_id) {
  const std::string key = nick_key(requester_nick);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  const auto plan = plumbing.plans.find(request_id);
  if (plan != plumbing.plans.end() && plan->second.requester_key == key &&
      plan->second.requester && plan->second.handle == handle) {
    plumbing.plans.erase(plan);
  }
}

std::shared_ptr<ShareQueryMailbox>
register_share_query_mailbox(const UserEgress& egress, const boost::asio::any_io_executor& executor,
                             std::string_view nick, std::uint32_t tag, std::size_t capacity) {
  std::string key = nick_key(nick);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.mailboxes_mutex);
  if (plumbing.mailboxes.contains(key)) {
    return nullptr;
  }
  auto queue = std::make_shared<ShareQueryMailbox>(executor, capacity == 0 ? 1 : capacity);
  plumbing.mailboxes.emplace(std::move(key), LinkedReplyPlumbing::Mailbox{queue, tag});
  return queue;
}

std::optional<LinkedReplyPlumbing::Mailbox> find_share_query_mailbox(const UserEgress& egress,
                                                                     std::string_view nick) {
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.mailboxes_mutex);
  const auto found = plumbing.mailboxes.find(nick_key(nick));
  return found == plumbing.mailboxes.end() ? std::nullopt : std::optional(found->second);
}

void unregister_share_query_mailbox(const UserEgress& egress, std::string_view nick) {
  std::shared_ptr<ShareQueryMailbox> queue;
  {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.mailboxes_mutex);
    const auto found = plumbing.mailboxes.find(nick_key(nick));
    if (found == plumbing.mailboxes.end()) {
      return;
    }
    queue = std::move(found->second.queue);
    plumbing.mailboxes.erase(found);
  }
  queue->close();
}

} // namespace kestrum
