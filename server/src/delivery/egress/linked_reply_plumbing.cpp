#include "delivery/egress/linked_reply_plumbing.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "async/steady_sleep.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// How often an end that found the requester's queue full looks again.
constexpr std::chrono::milliseconds kEndRoomPoll{10};

void plan_reply_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_LINK_BROWSE_DEGRADED").field("error_id", error_id).emit();
}

// The first plan of the (requester, target) pair, in table order.
LinkBrowsePlan* first_plan_of_pair(LinkedReplyPlumbing& plumbing, std::string_view requester_key,
                                   std::string_view target_key) {
  for (auto& [id, plan] : plumbing.plans) {
    if (plan.requester_key == requester_key && plan.target_key == target_key) {
      return &plan;
    }
  }
  return nullptr;
}

// The browsed nick a reply begins with, lower-cased; none when it does not decode.
std::optional<std::string> reply_target_key(const protocol::Frame& frame, bool payload_utf8) {
  const std::string_view payload = frame.payload.view();
  const std::string_view word = encoding::first_word(payload);
  auto decoded = protocol::decode_session_text(payload_utf8, word);
  if (!decoded) {
    return std::nullopt;
  }
  return encoding::unicode_lowercase(*decoded);
}

// A reply from the link in the requester's text encoding: the linked server writes its
// entries and its end in the link's encoding, and a CP932 client would read a UTF-8 file
// name as other characters. None when the text does not read strictly in the link's
// encoding or cannot be written in the requester's.
std::optional<protocol::Frame> in_requester_encoding(const protocol::Frame& frame, bool payload_utf8,
                                                     const SessionSnapshot& requester) {
  return protocol::transcode_frame(frame, payload_utf8, requester.identity.text_encoding == 1);
}

struct BrowseEnd {
  SessionSnapshot requester;
  std::string requester_key;
  protocol::Frame frame;
  std::uint64_t id = 0;
  // What the plan had gathered of the source's answer; sent with the source's own end
  // only.
  std::vector<protocol::Frame> entries;
  bool overflowed = false;
  protocol::Frame stored_end; // the plan's own end, for an answer that cannot go whole
};

// Keeps the entry with the plan's answer while the answer as one outbox message stays
// within the requester's outbox limit: a larger one could never be queued whole beside
// anything else, so it is let go at once rather than held for the whole browse.
void gather_entry(LinkBrowsePlan& plan, protocol::Frame entry) {
  if (plan.overflowed) {
    return;
  }
  const std::uint64_t cost =
      plan.entries_cost + outbox_frame_cost(protocol::kFrameHeaderSize + entry.payload.size());
  const std::shared_ptr<SessionOutboxBudget>* budget =
      plan.requester ? &plan.requester->outbox.budget() : nullptr;
  if (budget != nullptr && *budget && kOutboxMessageCost + cost > (*budget)->limit()) {
    plan.overflowed = true;
    plan.entries = {};
    plan.entries_cost = 0;
    return;
  }
  plan.entries.push_back(std::move(entry));
  plan.entries_cost = cost;
}

// Marks the plan finishing and hands out what its end needs; none when the plan is gone,
// belongs to another terminal or is finishing already.
std::optional<BrowseEnd> begin_browse_finish(const UserEgress& egress, std::string_view requester_nick,
                                             const SessionHandle& handle, std::uint64_t id,
                                             std::optional<protocol::Frame> frame) {
  const std::string key = encoding::unicode_lowercase(requester_nick);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  const auto found = plumbing.plans.find(id);
  if (found == plumbing.plans.end() || found->second.requester_key != key ||
      !found->second.requester || found->second.handle != handle || found->second.finishing) {
    return std::nullopt;
  }
  LinkBrowsePlan& plan = found->second;
  protocol::Frame end = frame ? std::move(*frame) : plan.end_frame;
  if (end.payload.size() > egress.max_payload()) {
    plumbing.plans.erase(found); // an end that cannot be framed cancels the plan
    return std::nullopt;
  }
  plan.finishing = true;
  return BrowseEnd{.requester = *plan.requester,
                   .requester_key = key,
                   .frame = std::move(end),
                   .id = id,
                   .entries = std::move(plan.entries),
                   .overflowed = plan.overflowed,
                   .stored_end = plan.end_frame};
}

void remove_plan(const UserEgress& egress, std::uint64_t id) {
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  plumbing.plans.erase(id);
}

// Delivers the end once the requester's queue has room (or the terminal is gone) and
// removes the plan.
boost::asio::awaitable<void> deliver_browse_end(UserEgress egress, BrowseEnd end,
                                                std::optional<std::string> error_id) {
  UserLocation location = local_location_of(end.requester, end.requester_key);
  for (;;) {
    {
      LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
      const std::lock_guard lock(plumbing.plans_mutex);
      const auto found = plumbing.plans.find(end.id);
      if (found == plumbing.plans.end() || found->second.requester_key != end.requester_key ||
          !found->second.finishing) {
        co_return;
      }
    }
    const EgressOutcome outcome = co_await try_deliver_frame_to_location(egress, location, end.frame);
    if (outcome != EgressOutcome::Unavailable) {
      break; // queued, or the terminal is gone: either way the browse is over
    }
    co_await steady_sleep_for(kEndRoomPoll);
  }
  remove_plan(egress, end.id);
  if (error_id) {
    plan_reply_degraded(*error_id);
  }
}

// The source's answer, its entries and its end, as one item into the requester's outbox
// without waiting. When the outbox cannot take it all, none of it goes: the browse ends
// with the plan's own end, once there is room for that, and "dispatch-queue-full". An
// answer without entries is its end alone, which waits for room as any end does.
boost::asio::awaitable<void> deliver_browse_answer(UserEgress egress, BrowseEnd end) {
  if (end.entries.empty() && !end.overflowed) {
    co_await deliver_browse_end(egress, std::move(end), std::nullopt);
    co_return;
  }
  if (!end.overflowed) {
    std::vector<protocol::Frame> answer = std::move(end.entries);
    answer.push_back(end.frame);
    const EgressOutcome outcome = try_deliver_to_local_terminal(
        egress, local_location_of(end.requester, end.requester_key), answer);
    if (outcome == EgressOutcome::Local || outcome == EgressOutcome::Offline) {
      remove_plan(egress, end.id); // queued whole, or nobody is left to tell
      co_return;
    }
  }
  end.entries = {};
  end.frame = std::move(end.stored_end);
  co_await deliver_browse_end(egress, std::move(end), std::string("dispatch-queue-full"));
}

} // namespace

std::expected<std::uint64_t, BrowsePlanRefusal>
register_browse_reply_plan(const UserEgress& egress, std::string_view requester_nick,
                           const SessionHandle& handle, std::string_view target_nick,
                           LinkSource source, protocol::Frame end_frame) {
  std::string requester_key = encoding::unicode_lowercase(requester_nick);
  std::optional<SessionSnapshot> terminal = egress.registry().snapshot_by_session(handle);
  if (!terminal || nick_key(terminal->identity.name) != nick_key(requester_nick)) {
    return std::unexpected(BrowsePlanRefusal::TerminalGone);
  }
  LinkBrowsePlan plan;
  plan.requester = std::move(terminal);
  plan.handle = handle;
  plan.requester_key = std::move(requester_key);
  plan.target_key = encoding::unicode_lowercase(target_nick);
  plan.end_frame = std::move(end_frame);
  plan.source = source;
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  if (first_plan_of_pair(plumbing, plan.requester_key, plan.target_key) != nullptr) {
    return std::unexpected(BrowsePlanRefusal::DuplicatePair);
  }
  if (plumbing.last_plan_id == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(BrowsePlanRefusal::IdsExhausted);
  }
  plan.id = ++plumbing.last_plan_id;
  const std::uint64_t id = plan.id;
  plumbing.plans.emplace(id, std::move(plan));
  return id;
}

void cancel_browse_reply_plan(const UserEgress& egress, std::string_view requester_nick,
                              const SessionHandle& handle, std::uint64_t id) {
  const std::string key = encoding::unicode_lowercase(requester_nick);
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  const auto found = plumbing.plans.find(id);
  if (found != plumbing.plans.end() && found->second.requester_key == key &&
      found->second.requester && found->second.handle == handle) {
    plumbing.plans.erase(found);
  }
}

std::uint8_t match_browse_source(const UserEgress& egress, std::string_view requester_key,
                                 std::optional<std::string_view> target_key, const LinkSource& source) {
  if (!target_key) {
    return 2;
  }
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  const LinkBrowsePlan* plan = first_plan_of_pair(plumbing, requester_key, *target_key);
  if (plan == nullptr) {
    return 2;
  }
  return plan->source == source ? 0 : 1;
}

boost::asio::awaitable<EgressOutcome>
relay_link_browse_response(UserEgress egress, LinkSource source, std::string requester_nick,
                           protocol::Frame frame, bool payload_utf8) {
  const std::string requester_key = encoding::unicode_lowercase(requester_nick);
  const std::optional<std::string> target_key = reply_target_key(frame, payload_utf8);
  std::optional<std::pair<std::uint64_t, SessionSnapshot>> plan;
  if (target_key) {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.plans_mutex);
    const LinkBrowsePlan* found = first_plan_of_pair(plumbing, requester_key, *target_key);
    if (found != nullptr && found->source == source && !found->finishing && found->requester) {
      plan.emplace(found->id, *found->requester);
    }
  }
  if (!plan) {
    const std::optional<std::string_view> target =
        target_key ? std::optional<std::string_view>(*target_key) : std::nullopt;
    plan_reply_degraded(match_browse_source(egress, requester_key, target, source) == 1
                        ? "response-source-mismatch"
                        : "response-plan-missing");
    co_return EgressOutcome::Unavailable;
  }
  const bool is_end = frame.message_type == wire(MessageType::BrowseEnd);
  std::optional<protocol::Frame> converted = in_requester_encoding(frame, payload_utf8, plan->second);
  if (!converted && !is_end) {
    plan_reply_degraded("entry-encoding-failed");
    co_return EgressOutcome::Unavailable;
  }
  if (converted && converted->payload.size() > egress.max_payload()) {
    co_return EgressOutcome::PayloadTooLarge;
  }
  const SessionHandle handle = plan->second.handle;
  if (is_end) {
    // A source's end the requester cannot read is replaced by the plan's own end.
    std::optional<BrowseEnd> end =
        begin_browse_finish(egress, requester_nick, handle, plan->first, std::move(converted));
    if (!end) {
      co_return EgressOutcome::Unavailable;
    }
    co_await deliver_browse_answer(egress, std::move(*end));
    co_return EgressOutcome::Local;
  }
  // The plan may have begun its end since it was found.
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  const auto found = plumbing.plans.find(plan->first);
  if (found == plumbing.plans.end() || found->second.finishing ||
      !(found->second.source == source)) {
    plan_reply_degraded("response-plan-missing");
    co_return EgressOutcome::Unavailable;
  }
  gather_entry(found->second, std::move(*converted));
  co_return EgressOutcome::Local;
}

boost::asio::awaitable<void> finish_link_browse(UserEgress egress, std::string requester_nick,
                                                SessionHandle handle, std::uint64_t id,
                                                std::optional<protocol::Frame> frame,
                                                std::optional<std::string> error_id) {
  std::optional<BrowseEnd> end = begin_browse_finish(egress, requester_nick, handle, id, std::move(frame));
  if (end) {
    co_await deliver_browse_end(egress, std::move(*end), std::move(error_id));
  }
}

boost::asio::awaitable<void> fail_link_browse_on_disconnect(UserEgress egress,
                                                            std::vector<LinkSource> lost) {
  struct Affected {
    std::string requester_key;
    SessionHandle handle;
    std::uint64_t id = 0;
  };
  std::vector<Affected> affected;
  {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.plans_mutex);
    for (const auto& [id, plan] : plumbing.plans) {
      if (std::ranges::find(lost, plan.source) != lost.end()) {
        affected.push_back({plan.requester_key, plan.handle, id});
      }
    }
  }
  for (Affected& plan : affected) {
    co_await finish_link_browse(egress, std::move(plan.requester_key), plan.handle, plan.id,
                                std::nullopt, std::string("response-link-disconnected"));
  }
}

boost::asio::awaitable<void> end_browses_of_terminal(UserEgress egress, std::string requester_nick,
                                                     SessionHandle handle) {
  const std::string key = encoding::unicode_lowercase(requester_nick);
  std::vector<std::uint64_t> ids;
  {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.plans_mutex);
    for (const auto& [id, plan] : plumbing.plans) {
      if (plan.requester_key == key && plan.handle == handle) {
        ids.push_back(id);
      }
    }
  }
  for (const std::uint64_t id : ids) {
    co_await finish_link_browse(egress, requester_nick, handle, id, std::nullopt,
                                std::string("response-requester-cleanup"));
  }
}

bool browse_plan_pending(const UserEgress& egress, std::uint64_t id) {
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.plans_mutex);
  return plumbing.plans.contains(id);
}

std::optional<LinkBrowseRelay> open_link_browse_relay(const UserEgress& egress, std::string_view requester_nick,
                                                      std::string_view target_nick, LinkSource source,
                                                      const boost::asio::any_io_executor& executor,
                                                      std::size_t capacity) {
  LinkBrowseRelayEntry entry{encoding::unicode_lowercase(requester_nick), encoding::unicode_lowercase(target_nick),
                             source, std::make_shared<LinkBrowseRelayQueue>(executor, capacity)};
  LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
  const std::lock_guard lock(plumbing.relays_mutex);
  for (const auto& [id, open] : plumbing.relays) {
    if (open.requester_key == entry.requester_key && open.target_key == entry.target_key) {
      return std::nullopt;
    }
  }
  const std::uint64_t id = ++plumbing.last_relay_id;
  LinkBrowseRelay relay{id, entry.lines};
  plumbing.relays.emplace(id, std::move(entry));
  return relay;
}

void close_link_browse_relay(const UserEgress& egress, std::uint64_t id) {
  std::shared_ptr<LinkBrowseRelayQueue> lines;
  {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.relays_mutex);
    const auto found = plumbing.relays.find(id);
    if (found == plumbing.relays.end()) {
      return;
    }
    lines = std::move(found->second.lines);
    plumbing.relays.erase(found);
  }
  lines->close();
}

bool offer_link_browse_relay(const UserEgress& egress, const LinkSource& source, std::string_view requester_nick,
                             const protocol::Frame& frame, bool payload_utf8) {
  const std::optional<std::string> target_key = reply_target_key(frame, payload_utf8);
  if (!target_key) {
    return false;
  }
  const std::string requester_key = encoding::unicode_lowercase(requester_nick);
  std::shared_ptr<LinkBrowseRelayQueue> lines;
  {
    LinkedReplyPlumbing& plumbing = egress.reply_plumbing();
    const std::lock_guard lock(plumbing.relays_mutex);
    for (const auto& [id, open] : plumbing.relays) {
      if (open.requester_key == requester_key && open.target_key == *target_key && open.source == source) {
        lines = open.lines;
        break;
      }
    }
  }
  if (!lines) {
    return false;
  }
  std::optional<std::string> text = protocol::decode_session_text(payload_utf8, frame.payload.view());
  if (text && !lines->try_push(LinkBrowseRelayLine{frame.message_type, std::move(*text)})) {
    plan_reply_degraded("relay-queue-full");
  }
  return true;
}

} // namespace kestrum
