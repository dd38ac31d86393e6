#include "admin/live/events_topics.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "admin/admin_event_frames.hpp"
#include "admin/events_client_message.hpp"
#include "async/blocking_step.hpp"
#include "core/enum_words.hpp"
#include "observability/log_stream_filter.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// The words of ConsoleChannelEventKind, in the order of its values.
constexpr std::array<std::string_view, 7> kConsoleEventKindWords{
    "public", "emote", "joined", "parted", "topic", "notice", "private"};

std::string metrics_frame(RealtimeSubscription& subscription) {
  return frame_text("metrics", json_to_text(*subscription.current()));
}

} // namespace

std::string console_channel_event_json(const ConsoleChannelEvent& event) {
  std::string out = "{\"channel\":";
  append_json_string(out, event.channel);
  out += ",\"kind\":";
  append_json_string(out, enum_word(kConsoleEventKindWords, event.kind, kConsoleEventKindWords[0]));
  out += ",\"sender\":";
  append_json_string(out, event.sender);
  out += ",\"text\":";
  append_json_string(out, event.text);
  out += '}';
  return out;
}

asio::awaitable<EventsBatch> EventsSubscriptions::handle_client_text(std::string text) {
  EventsBatch batch;
  const auto request = json_from_text<EventsClientMessage>(text);
  if (!request) {
    batch.invalid_request = true;
    co_return batch;
  }
  for (const EventsTopic topic : request->unsubscribe) {
    switch (topic) {
    case EventsTopic::Metrics:
      metrics_.reset();
      break;
    case EventsTopic::Log:
      log_.reset();
      break;
    case EventsTopic::Channel:
      channel_.reset();
      break;
    }
  }
  for (const EventsTopic topic : request->subscribe) {
    switch (topic) {
    case EventsTopic::Metrics:
      subscribe_metrics(batch);
      break;
    case EventsTopic::Log:
      co_await subscribe_log(batch);
      break;
    case EventsTopic::Channel:
      subscribe_channel(batch);
      break;
    }
  }
  co_return batch;
}

void EventsSubscriptions::subscribe_metrics(EventsBatch& batch) {
  if (!sources_.hub) {
    batch.texts.push_back(unavailable_frame_text(AdminEventStream::Metrics, "realtime_unavailable"));
    return;
  }
  // The new viewer is counted before the old one goes, so the publisher never idles
  // in between.
  RealtimeSubscription fresh = sources_.hub->subscribe_with(bell_);
  batch.texts.push_back(metrics_frame(fresh));
  metrics_.reset();
  metrics_.emplace(std::move(fresh));
}

asio::awaitable<void> EventsSubscriptions::subscribe_log(EventsBatch& batch) {
  log_.reset();
  if (!sources_.log || sources_.pool == nullptr) {
    batch.texts.push_back(unavailable_frame_text(AdminEventStream::Log, "observability_unavailable"));
    co_return;
  }
  auto load = [db = sources_.settings_db] { return load_log_stream_filter(db); };
  const auto loaded = co_await run_blocking_step(*sources_.pool, std::move(load));
  if (!loaded || !*loaded) {
    batch.texts.push_back(unavailable_frame_text(AdminEventStream::Log, "log_output_unavailable"));
    co_return;
  }
  LogFeedOptions options;
  options.heartbeat = sources_.log_heartbeat;
  options.viewer_bell = bell_;
  const auto executor = co_await asio::this_coro::executor;
  log_.emplace(subscribe_log_feed(executor, *sources_.pool, *sources_.log, std::nullopt, **loaded,
                                  std::move(options)));
}

void EventsSubscriptions::subscribe_channel(EventsBatch& batch) {
  if (!sources_.channel) {
    batch.texts.push_back(
        unavailable_frame_text(AdminEventStream::Channel, "console_channel_unavailable"));
    return;
  }
  channel_.reset();
  // A feed that is gone leaves the slot empty, as a feed that closes later would.
  if (std::optional<ConsoleChannelReceiver> receiver = sources_.channel(bell_)) {
    channel_.emplace(std::move(*receiver));
  }
}

bool EventsSubscriptions::take_ready(std::size_t index, std::optional<std::string>& out) {
  out.reset();
  switch (index) {
  case 0:
    return take_metrics(out);
  case 1:
    return take_log(out);
  default:
    return take_channel(out);
  }
}

bool EventsSubscriptions::take_metrics(std::optional<std::string>& out) {
  if (!metrics_) {
    return false;
  }
  switch (metrics_->poll()) {
  case WatchPoll::Unchanged:
    if (!metrics_->ended()) {
      return false;
    }
    metrics_.reset();
    return true;
  case WatchPoll::Changed:
    out = metrics_frame(*metrics_);
    return true;
  case WatchPoll::Gone:
    metrics_.reset();
    return true;
  }
  return false;
}

bool EventsSubscriptions::take_log(std::optional<std::string>& out) {
  if (!log_) {
    return false;
  }
  if (std::optional<AdminLogItem> item = log_->try_next()) {
    out = log_frame_text(*item); // a heartbeat item sends nothing
    return true;
  }
  if (log_->ended()) {
    log_.reset();
    return true;
  }
  return false;
}

bool EventsSubscriptions::take_channel(std::optional<std::string>& out) {
  if (!channel_) {
    return false;
  }
  BroadcastReceived<ConsoleChannelEvent> received = channel_->try_recv();
  switch (received.kind) {
  case BroadcastReceived<ConsoleChannelEvent>::Kind::Value:
    out = frame_text("channel_message", console_channel_event_json(*received.value));
    return true;
  case BroadcastReceived<ConsoleChannelEvent>::Kind::Lagged:
    return true; // the oldest kept event comes at the next look
  case BroadcastReceived<ConsoleChannelEvent>::Kind::Empty:
    return false;
  case BroadcastReceived<ConsoleChannelEvent>::Kind::Closed:
    channel_.reset();
    return true;
  }
  return false;
}

} // namespace kestrum
