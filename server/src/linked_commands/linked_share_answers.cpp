#include "linked_commands/linked_share_answers.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "delivery/gates/transfer_sender_view.hpp"
#include "linked_commands/remote_share_job.hpp"
#include "registry/session_record.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/links/link_envelope.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/share_query_worker.hpp"

namespace kestrum {

namespace {

using protocol::SharedBytes;

Ipv4Octets answer_octets_of(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number & 0xFFU), static_cast<std::uint8_t>((number >> 8U) & 0xFFU),
          static_cast<std::uint8_t>((number >> 16U) & 0xFFU), static_cast<std::uint8_t>(number >> 24U)};
}

ShareQueryJob remote_share_job(const SessionRuntime& runtime, const RemoteShareAsk& ask,
                         std::shared_ptr<ShareReplyQueue> replies) {
  ShareQueryJob job = remote_share_query_job(runtime, ask.requester, ask.view.level,
                                             kAnsweredSearchResults, std::move(replies));
  job.requester.data_port = ask.view.data_port;
  if (ask.view.ipv4_address != 0) {
    job.requester.advertised = answer_octets_of(ask.view.ipv4_address);
  }
  return job;
}

// Closes `replies` when the deadline passes first; the consumer cancels the timer.
std::shared_ptr<boost::asio::steady_timer> arm_answer_deadline(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<ShareReplyQueue> replies) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, kAnsweredSearchDeadline);
  timer->async_wait([replies = std::move(replies)](const boost::system::error_code& error) {
    if (!error) {
      replies->close();
    }
  });
  return timer;
}

using LineSender = std::function<bool(const protocol::PackedFrame&)>;

// Moves the worker's lines to `send` until the worker's end mark, the queue's close or a
// failed send; true when the worker ended on its own.
boost::asio::awaitable<bool> relay_answer_lines(std::shared_ptr<ShareReplyQueue> replies, LineSender send) {
  for (;;) {
    std::optional<SharedBytes> item = co_await replies->pop();
    if (!item) {
      co_return false;
    }
    if (item->empty()) {
      co_return true;
    }
    std::string_view cursor = item->view();
    while (const auto line = protocol::next_packed_frame(cursor)) {
      if (!send(*line)) {
        co_return false;
      }
    }
  }
}

using WorkerFactory = std::function<boost::asio::awaitable<void>(ShareQueryJob)>;
using Finisher = std::function<void(bool ended_by_worker)>;

bool start_answer_job(const SessionRuntime& runtime, const RemoteShareAsk& ask, WorkerFactory worker,
               LineSender send, Finisher finish, DispatchPlace place) {
  if (!runtime.shares || !runtime.registry) {
    return false;
  }
  const ShareRuntimeHandle& shares = runtime.shares->runtime;
  auto replies = std::make_shared<ShareReplyQueue>(shares.executor, kShareReplyQueueCapacity);
  ShareQueryJob job = remote_share_job(runtime, ask, replies);
  auto run_worker = [registry = runtime.registry, job = std::move(job), worker = std::move(worker),
                     replies](boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
    co_await worker(std::move(job));
    (void)co_await replies->push(SharedBytes{});
    (void)registry; // the worker reads the registry: it lives as long as the task
  };
  auto held = std::make_shared<std::optional<DispatchPlace>>(std::move(place));
  auto run_relay = [replies, send = std::move(send), finish = std::move(finish),
                    held](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
    auto timer = arm_answer_deadline(executor, replies);
    const bool ended = co_await relay_answer_lines(replies, send);
    timer->cancel();
    replies->close();
    finish(ended);
    held->reset(); // the place is free again once the part has ended
  };
  if (!spawn_share_task(shares, "linked-share-relay", std::move(run_relay))) {
    return false;
  }
  if (!spawn_share_task(shares, "linked-share-query", std::move(run_worker))) {
    replies->close();
  }
  return true;
}

} // namespace

bool send_frame_to_requester(const LinkSearchDesk& desk, const LinkRef& origin,
                             std::string_view requester, const protocol::Frame& frame) {
  auto relayed = protocol::encode_word_frame(requester, frame, protocol::kWireMaxPayload);
  return relayed && desk.links().send(origin, std::move(*relayed));
}

AnsweredSearch::AnsweredSearch(std::shared_ptr<const LinkSearchDesk> desk, LinkRef origin,
                               std::string requester, std::uint64_t cap)
    : desk_(std::move(desk)), origin_(origin), requester_(std::move(requester)), cap_(cap) {}

void AnsweredSearch::open_part() {
  const std::lock_guard lock(mutex_);
  ++open_;
}

void AnsweredSearch::end_part() {
  {
    const std::lock_guard lock(mutex_);
    if (open_ == 0 || --open_ > 0) {
      return;
    }
  }
  desk_->end_own_part(requester_, origin_);
}

bool AnsweredSearch::send_result(std::string_view result) {
  std::optional<LinkFrame> frame;
  {
    const std::lock_guard lock(mutex_);
    if (sent_ >= cap_ || open_ == 0) {
      return false;
    }
    ++sent_;
    payload_.assign(requester_);
    payload_.push_back(' ');
    payload_.append(result);
    frame = make_link_frame(wire(MessageType::LinkSearchResult), SharedBytes::copy_of(payload_));
  }
  return frame && desk_->links().send(origin_, std::move(*frame));
}

bool start_linked_search_job(const SessionRuntime& runtime, RemoteShareAsk ask,
                             std::vector<protocol::SearchClause> clauses, std::shared_ptr<AnsweredSearch> answer) {
  LineSender send = [answer](const protocol::PackedFrame& line) {
    return line.message_type != wire(MessageType::SearchResult) ||
           answer->send_result(line.payload);
  };
  Finisher finish = [answer](bool) { answer->end_part(); };
  WorkerFactory worker = [clauses = std::move(clauses)](ShareQueryJob job) {
    return run_share_search_worker(std::move(job), clauses);
  };
  DispatchPlace place = std::move(ask.place);
  answer->open_part();
  if (!start_answer_job(runtime, ask, std::move(worker), std::move(send), std::move(finish), std::move(place))) {
    // Not opened after all; the opener's own part still holds the search open.
    answer->end_part();
    return false;
  }
  return true;
}

bool start_linked_browse_job(const SessionRuntime& runtime, RemoteShareAsk ask, std::string target) {
  auto desk = ask.desk;
  const LinkRef origin = ask.origin;
  auto ended = std::make_shared<bool>(false);
  LineSender send = [desk, origin, requester = ask.requester, ended](const protocol::PackedFrame& line) {
    if (line.message_type != wire(MessageType::BrowseResult) &&
        line.message_type != wire(MessageType::BrowseEnd)) {
      return true;
    }
    const protocol::Frame frame{line.message_type, SharedBytes::copy_of(line.payload)};
    if (!send_frame_to_requester(*desk, origin, requester, frame)) {
      return false;
    }
    *ended = *ended || line.message_type == wire(MessageType::BrowseEnd);
    return true;
  };
  Finisher finish = [desk, origin, requester = ask.requester, target, ended](bool) {
    if (!*ended) {
      const protocol::Frame end{wire(MessageType::BrowseEnd), SharedBytes::copy_of(target + " 0")};
      (void)send_frame_to_requester(*desk, origin, requester, end);
    }
  };
  WorkerFactory worker = [target](ShareQueryJob job) { return run_share_browse_worker(std::move(job), target); };
  DispatchPlace place = std::move(ask.place);
  return start_answer_job(runtime, ask, std::move(worker), std::move(send), std::move(finish), std::move(place));
}

} // namespace kestrum
