#include "linked_commands/guild_share_answers.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <vector>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "guild/guild_query_relay.hpp"
#include "linked_commands/guild_link_browse.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "linked_commands/remote_share_job.hpp"
#include "linked_share_query/local_search_coordinator.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/shares/share.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/search_conditions.hpp"
#include "shares/search/share_query_worker.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;

namespace guild_share_answers_detail {
namespace {

using protocol::SharedBytes;

enum : std::uint8_t { kNotASearch = 0, kIgnored = 2, kPaused = 5 };

// The worker's lines, one at a time, from its reply queue; ends at the worker's end mark
// or the queue's close. Dropping it closes the queue.
class WorkerLines {
public:
  explicit WorkerLines(std::shared_ptr<ShareReplyQueue> replies) : replies_(std::move(replies)) {}
  WorkerLines(WorkerLines&&) = default;
  WorkerLines& operator=(WorkerLines&&) = delete;
  ~WorkerLines() {
    if (replies_) {
      replies_->close();
    }
  }

  // The next line (type and payload); none at the end.
  boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> next() {
    while (lines_.empty()) {
      if (ended_) {
        co_return std::nullopt;
      }
      std::optional<SharedBytes> item = co_await replies_->pop();
      if (!item || item->empty()) {
        ended_ = true;
        co_return std::nullopt;
      }
      std::string_view cursor = item->view();
      while (const auto line = protocol::next_packed_frame(cursor)) {
        lines_.emplace_back(line->message_type, std::string(line->payload));
      }
    }
    auto line = std::move(lines_.front());
    lines_.pop_front();
    co_return line;
  }

private:
  std::shared_ptr<ShareReplyQueue> replies_;
  std::deque<std::pair<std::uint16_t, std::string>> lines_;
  bool ended_ = false;
};

// The linked servers' part of a guild peer's search: its entry in the pending-search
// table and the results the links push into it.
class LinkedPart {
public:
  // None when no link took the search.
  static std::unique_ptr<LinkedPart> open(const std::shared_ptr<LinkSearchDesk>& desk,
                                          const boost::asio::any_io_executor& executor,
                                          const std::string& requester, const std::string& query,
                                          std::uint32_t limit) {
    if (!desk || !desk->reachable() || limit == 0) {
      return nullptr;
    }
    PendingSearchTable& table = desk->table();
    const std::uint64_t sequence = table.next_sequence();
    // No session of this server asks: the handle only keeps the entry apart from others.
    const PendingSearchKey key{nick_key(requester), SessionHandle{SessionId{}, sequence}};
    auto bell = std::make_shared<WakeBell>(executor);
    if (!table.insert(key, sequence, [bell] { bell->ring(); })) {
      return nullptr;
    }
    ForwardedSearch search;
    search.key = key;
    search.sequence = sequence;
    search.requester = requester;
    search.query = query;
    search.result_limit = limit;
    search.contributor = desk->contributor_index();
    std::set<SearchPeer> peers;
    for (const std::uint64_t generation : desk->dispatch(search)) {
      peers.emplace(desk->contributor_index(), generation);
    }
    if (peers.empty() || !table.mark_dispatched(key, sequence, std::move(peers), limit)) {
      (void)table.remove(key, sequence);
      return nullptr;
    }
    return std::unique_ptr<LinkedPart>(new LinkedPart(desk, key, sequence, std::move(bell)));
  }
  LinkedPart(const LinkedPart&) = delete;
  LinkedPart& operator=(const LinkedPart&) = delete;
  ~LinkedPart() { (void)desk_->table().remove(key_, sequence_); }

  // The next result of a link; none once every link has ended or at `deadline`.
  boost::asio::awaitable<std::optional<protocol::GuildSearchEntry>> next(SearchClock::Clock::time_point deadline) {
    PendingSearchTable& table = desk_->table();
    for (;;) {
      while (!waiting_.empty()) {
        protocol::SharedBytes frame = std::move(waiting_.front());
        waiting_.pop_front();
        std::string_view cursor = frame.view();
        const auto line = protocol::next_packed_frame(cursor);
        if (line && line->message_type == wire(MessageType::SearchResult)) {
          if (auto entry = guild_search_entry_of(line->payload)) {
            co_return entry;
          }
        }
      }
      for (protocol::SharedBytes& frame : table.take_results(key_, sequence_)) {
        waiting_.push_back(std::move(frame));
      }
      if (!waiting_.empty()) {
        continue;
      }
      const SearchClock::Clock::time_point now = clock_->now();
      if (table.all_parts_ended(key_, sequence_) || !table.contains(key_) || now >= deadline) {
        co_return std::nullopt;
      }
      const SearchClock::Clock::time_point wake = std::min(deadline, now + kPeerWatchInterval);
      const bool rung = co_await clock_->wait(*bell_, wake);
      if (!rung) {
        end_lost_links();
      }
    }
  }

private:
  LinkedPart(std::shared_ptr<LinkSearchDesk> desk, PendingSearchKey key, std::uint64_t sequence,
             std::shared_ptr<WakeBell> bell)
      : desk_(std::move(desk)), key_(std::move(key)), sequence_(sequence), bell_(std::move(bell)) {}

  // The parts of links that went away without their end are over.
  void end_lost_links() {
    std::vector<std::uint64_t> owing;
    for (const SearchPeer& peer : desk_->table().outstanding(key_, sequence_)) {
      owing.push_back(peer.second);
    }
    for (const std::uint64_t gone : desk_->lost(owing)) {
      desk_->table().end_peer(key_, sequence_, {desk_->contributor_index(), gone});
    }
  }

  std::shared_ptr<LinkSearchDesk> desk_;
  PendingSearchKey key_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<WakeBell> bell_;
  std::shared_ptr<SearchClock> clock_ = make_steady_search_clock();
  std::deque<protocol::SharedBytes> waiting_;
};

// The catalogue's results, then the linked servers' (when the search went to them).
class SearchLines final : public GuildShareStream<protocol::GuildSearchEntry> {
public:
  SearchLines(WorkerLines lines, std::unique_ptr<LinkedPart> linked, SearchClock::Clock::time_point deadline)
      : lines_(std::move(lines)), linked_(std::move(linked)), deadline_(deadline) {}
  boost::asio::awaitable<std::optional<protocol::GuildSearchEntry>> next() override {
    while (!local_done_) {
      auto line = co_await lines_.next();
      if (!line || line->first == wire(MessageType::SearchEnd)) {
        local_done_ = true;
        break;
      }
      if (line->first != wire(MessageType::SearchResult)) {
        continue;
      }
      if (auto entry = guild_search_entry_of(line->second)) {
        co_return entry;
      }
    }
    if (!linked_) {
      co_return std::nullopt;
    }
    std::optional<protocol::GuildSearchEntry> entry = co_await linked_->next(deadline_);
    co_return entry;
  }

private:
  WorkerLines lines_;
  std::unique_ptr<LinkedPart> linked_;
  SearchClock::Clock::time_point deadline_;
  bool local_done_ = false;
};

class BrowseLines final : public GuildBrowseStream {
public:
  BrowseLines(WorkerLines lines, std::string target) : lines_(std::move(lines)), target_(std::move(target)) {}
  boost::asio::awaitable<std::optional<protocol::GuildBrowseEntry>> next() override {
    while (!ended_) {
      auto line = co_await lines_.next();
      if (!line || line->first == wire(MessageType::BrowseEnd)) {
        ended_ = true;
        break;
      }
      if (line->first != wire(MessageType::BrowseResult)) {
        continue;
      }
      if (auto entry = guild_browse_entry_of(line->second)) {
        if (name_.empty()) {
          name_ = entry->nick;
        }
        ++count_;
        co_return entry;
      }
    }
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<GuildBrowseCompletion>> completion() override {
    co_return GuildBrowseCompletion{name_.empty() ? target_ : name_, count_};
  }

private:
  WorkerLines lines_;
  std::string target_;
  std::string name_;
  std::uint32_t count_ = 0;
  bool ended_ = false;
};

UserLevel level_of(std::uint8_t announced) {
  const std::optional<UserLevel> level = user_level_from_number(announced);
  return level && !outranks(*level, UserLevel::Elite) ? *level : UserLevel::User;
}

ShareQueryJob guild_share_job(const SessionRuntime& runtime, const GuildShareAsk& ask,
                              std::shared_ptr<ShareReplyQueue> replies) {
  return remote_share_query_job(runtime, ask.requester, level_of(ask.level), std::nullopt,
                                std::move(replies));
}

// Runs `worker` over a new reply queue; the lines, or none when it could not start.
template <class Worker>
std::optional<WorkerLines> start_worker(const std::shared_ptr<const SessionRuntime>& runtime, const GuildShareAsk& ask,
                                        const std::function<void(ShareQueryJob&)>& adjust, Worker worker) {
  const ShareRuntimeHandle& shares = runtime->shares->runtime;
  auto replies = std::make_shared<ShareReplyQueue>(shares.executor, kShareReplyQueueCapacity);
  ShareQueryJob job = guild_share_job(*runtime, ask, replies);
  if (adjust) {
    adjust(job);
  }
  auto run = [runtime, job = std::move(job), worker = std::move(worker),
              replies](boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
    co_await worker(std::move(job));
    (void)co_await replies->push(SharedBytes{});
    (void)runtime; // the worker reads the registry and the catalogue: they live as long as the task
  };
  if (!spawn_share_task(shares, "guild-share-query", std::move(run))) {
    replies->close();
    return std::nullopt;
  }
  return WorkerLines(std::move(replies));
}

std::optional<WorkerLines> closed_lines(const boost::asio::any_io_executor& executor) {
  auto replies = std::make_shared<ShareReplyQueue>(executor, 1);
  replies->close();
  return WorkerLines(std::move(replies));
}

} // namespace
} // namespace guild_share_answers_detail

boost::asio::awaitable<
    std::expected<std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>>, std::uint8_t>>
GuildShareAnswers::search(GuildShareAsk ask, std::string query, std::uint32_t max_count) {
  namespace d = guild_share_answers_detail;
  using Result = std::expected<std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>>, std::uint8_t>;
  const std::shared_ptr<const SessionRuntime> runtime = runtime_.lock();
  if (!runtime || !runtime->shares || !runtime->registry) {
    co_return Result(std::unexpect, std::uint8_t{3});
  }
  if (shares_paused(*runtime) || !runtime->runtime_limits.read().remote_search_enabled) {
    co_return Result(std::unexpect, std::uint8_t{d::kPaused});
  }
  const protocol::Frame request{wire(MessageType::Search), protocol::SharedBytes::copy_of(query)};
  const auto decoded = protocol::decode_share_request(request);
  const auto* parsed = decoded ? std::get_if<protocol::ShareMessage::Search>(&decoded->value) : nullptr;
  if (parsed == nullptr) {
    co_return Result(std::unexpect, std::uint8_t{d::kNotASearch});
  }
  SplitSearch split = split_search_conditions(parsed->clauses);
  if (split.outcome == SplitSearch::Outcome::TooLarge) {
    co_return Result(std::unexpect, std::uint8_t{d::kNotASearch});
  }
  const auto adjust = [max_count](ShareQueryJob& job) {
    job.limits.search_results = std::min<std::uint64_t>(job.limits.search_results, max_count);
  };
  // No search word: an answer without results.
  std::optional<d::WorkerLines> lines =
      split.outcome == SplitSearch::Outcome::Ready
          ? d::start_worker(runtime, ask, adjust,
                            [clauses = std::move(split.clauses)](ShareQueryJob job) {
                              return run_share_search_worker(std::move(job), clauses);
                            })
          : d::closed_lines(runtime->shares->runtime.executor);
  if (!lines) {
    co_return Result(std::unexpect, std::uint8_t{d::kNotASearch});
  }
  std::unique_ptr<d::LinkedPart> linked;
  const bool local_only = std::ranges::any_of(parsed->clauses, [](const protocol::SearchClause& clause) {
    return clause.kind == protocol::SearchClauseKind::LocalOnly;
  });
  if (split.outcome == SplitSearch::Outcome::Ready && !local_only && ask.requester_qualified) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::uint32_t limit = std::min<std::uint32_t>(max_count, kMaxGuildSearchResults);
    linked = d::LinkedPart::open(links_, executor, *ask.requester_qualified, query, limit);
  }
  co_return Result(std::make_unique<d::SearchLines>(std::move(*lines), std::move(linked), ask.deadline));
}

boost::asio::awaitable<std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>>
GuildShareAnswers::browse(GuildShareAsk ask, std::string target) {
  namespace d = guild_share_answers_detail;
  using Result = std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>;
  const std::shared_ptr<const SessionRuntime> runtime = runtime_.lock();
  if (!runtime || !runtime->shares || !runtime->registry) {
    co_return Result(std::unexpect, std::uint8_t{3});
  }
  if (shares_paused(*runtime)) {
    co_return Result(std::unexpect, std::uint8_t{d::kPaused});
  }
  const std::string target_key = nick_key(target);
  if (!runtime->registry->user_profile_by_username_without_shares(target_key)) {
    // Not a user of this server: perhaps one behind a link, asked over it.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return browse_linked_user_for_guild(links_, ask, target, executor);
  }
  if (runtime->registry->ignore_list_contains(target_key, ask.requester)) {
    co_return Result(std::unexpect, std::uint8_t{d::kIgnored});
  }
  auto lines = d::start_worker(runtime, ask, {}, [target](ShareQueryJob job) {
    return run_share_browse_worker(std::move(job), target);
  });
  if (!lines) {
    co_return Result(std::unexpect, std::uint8_t{3});
  }
  co_return Result(std::make_unique<d::BrowseLines>(std::move(*lines), std::move(target)));
}

} // namespace kestrum
