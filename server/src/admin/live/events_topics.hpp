#pragma once

// The topics of the administration's events socket and what each of its events becomes.
//
// A socket holds at most one subscription per topic (EventsSubscriptions): the realtime
// hub's metrics, an operation-log feed, and a receiver of the console channel feed, all
// ringing the socket's one wake bell. A client text is an EventsClientMessage: its
// "unsubscribe" topics are emptied first, then its "subscribe" topics are (re)started in
// order, a repeated topic twice. Subscribing metrics answers the latest document at
// once; a log subscription answers through its feed (the snapshot comes first); a
// channel subscription answers nothing until an event. A topic without a source
// answers {"type":"unavailable",...} and the rest of the request goes on. A text that is
// no valid request answers nothing and closes the socket with 1008 "invalid_request".
//
// A source that ends by itself (the hub's publisher, the log feed, the console feed)
// only empties its slot; the client notices by the silence and may subscribe again. A
// console receiver that lagged goes on with the oldest event still kept, unreported.
//
// One socket's subscriptions belong to its task; not thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/live/log_feed.hpp"
#include "admin/live/realtime_hub.hpp"
#include "async/blocking_pool.hpp"
#include "async/broadcast_channel.hpp"
#include "async/wake_bell.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"
#include "service/console_channel_feed.hpp"

namespace kestrum {

using ConsoleChannelReceiver = BroadcastSubscriber<ConsoleChannelEvent>;

// A new receiver of the console channel feed ringing the bell; none once the feed is
// gone.
using ConsoleChannelSubscriber =
    std::function<std::optional<ConsoleChannelReceiver>(std::shared_ptr<WakeBell>)>;

// The sources of the topics; each may be absent (its topic then answers "unavailable").
struct EventsTopicSources {
  std::optional<OperationLog> log;
  // The log output settings; none: the default filter.
  std::optional<Database> settings_db;
  BlockingPool* pool = nullptr; // needed by the log topic
  std::shared_ptr<RealtimeHub> hub;
  ConsoleChannelSubscriber channel;
  std::chrono::milliseconds log_heartbeat{std::chrono::seconds(15)};
};

// {"channel":...,"kind":...,"sender":...,"text":...}, the kind by its name ("public",
// "emote", "joined", "parted", "topic", "notice", "private").
[[nodiscard]] std::string console_channel_event_json(const ConsoleChannelEvent& event);

// What one handled event gives: the texts to send in order, and whether the socket
// closes with 1008 "invalid_request".
struct EventsBatch {
  std::vector<std::string> texts;
  bool invalid_request = false;
};

class EventsSubscriptions {
public:
  EventsSubscriptions(EventsTopicSources sources, std::shared_ptr<WakeBell> bell)
      : sources_(std::move(sources)), bell_(std::move(bell)) {}

  // Handles a client text (see the file comment).
  [[nodiscard]] boost::asio::awaitable<EventsBatch> handle_client_text(std::string text);

  // Takes, without waiting, the next ready item of the topic at `index` (0 metrics, 1
  // log, 2 channel): true when the slot had something (then `out` may hold the text to
  // send), false when it was idle or empty. A source that ended empties its slot.
  [[nodiscard]] bool take_ready(std::size_t index, std::optional<std::string>& out);

private:
  void subscribe_metrics(EventsBatch& batch);
  [[nodiscard]] boost::asio::awaitable<void> subscribe_log(EventsBatch& batch);
  void subscribe_channel(EventsBatch& batch);
  [[nodiscard]] bool take_metrics(std::optional<std::string>& out);
  [[nodiscard]] bool take_log(std::optional<std::string>& out);
  [[nodiscard]] bool take_channel(std::optional<std::string>& out);

  EventsTopicSources sources_;
  std::shared_ptr<WakeBell> bell_;
  std::optional<RealtimeSubscription> metrics_;
  std::optional<LogSubscription> log_;
  std::optional<ConsoleChannelReceiver> channel_;
};

} // namespace kestrum
