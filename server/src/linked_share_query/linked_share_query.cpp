#include "linked_share_query/linked_share_query.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "protocol/frames/frame.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kSearchAnswerCapacity = 64;

// The client's result limit: MAX_RESULTS when the search names it (capped by the default),
// else the default.
std::uint64_t result_limit_of(const protocol::ShareMessage::Search& search, std::uint64_t default_results) {
  for (const protocol::SearchClause& clause : search.clauses) {
    if (clause.kind == protocol::SearchClauseKind::MaxResults) {
      return std::min(clause.value, default_results);
    }
  }
  return default_results;
}

bool local_only(const protocol::ShareMessage::Search& search) {
  return std::ranges::any_of(search.clauses, [](const protocol::SearchClause& clause) {
    return clause.kind == protocol::SearchClauseKind::LocalOnly;
  });
}

boost::asio::awaitable<void> run_coordination(LocalSearchCoordination coordination) {
  co_await run_local_search_coordinator(std::move(coordination));
}

} // namespace

boost::asio::awaitable<InterceptedShareAnswer>
LinkedShareQuery::intercept(InterceptedShareRequest request) const {
  if (const auto* browse = std::get_if<protocol::ShareMessage::Browse>(&request.message.value)) {
    if (!parts_.browses) {
      co_return std::nullopt;
    }
    BrowseForwardRequest forward{request.session, request.requester.name,
                                 request.requester.level_or_leech(), request.utf8, browse->nick};
    BrowseForwarding forwarded = parts_.browses->forward_browse(forward);
    switch (forwarded.kind) {
    case BrowseForwarding::Kind::NotTaken:
      co_return std::nullopt;
    case BrowseForwarding::Kind::EndOnly: {
      std::vector<protocol::SharedBytes> end;
      if (forwarded.end) {
        end.push_back(std::move(*forwarded.end));
      }
      co_return FrameStream::finished(co_await boost::asio::this_coro::executor, std::move(end));
    }
    case BrowseForwarding::Kind::Forwarded:
      co_return FrameStreamReceiver{};
    }
    co_return std::nullopt;
  }
  const auto* search = std::get_if<protocol::ShareMessage::Search>(&request.message.value);
  if (search == nullptr || local_only(*search) ||
      std::ranges::none_of(parts_.contributors,
                           [](const auto& contributor) { return contributor && contributor->reachable(); })) {
    co_return std::nullopt;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  const PendingSearchKey key{nick_key(request.requester.name), request.session};
  if (parts_.table->contains(key)) {
    const std::string text =
        render_protocol_text(ProtocolTextKey::PENDING_SEARCHES, parts_.language, {});
    std::vector<protocol::SharedBytes> frames =
        encode_routed_text_frames(parts_.max_payload, request.route.get(), text, request.utf8);
    if (auto end = protocol::encode_frame(wire(protocol::MessageType::SearchEnd),
                                          std::string_view{}, parts_.max_payload)) {
      frames.push_back(std::move(*end));
    }
    co_return FrameStream::finished(executor, std::move(frames));
  }
  const ForwardedSearchLimits limits = parts_.limits ? parts_.limits() : ForwardedSearchLimits{};
  const std::uint64_t limit = result_limit_of(*search, limits.default_results);
  LocalShareStart local = co_await request.start_local();
  // Remote search switched off: the local answer alone, read at each search.
  if (!local.worker_started || !limits.remote_search) {
    co_return std::move(local.stream);
  }

  const std::uint64_t sequence = parts_.table->next_sequence();
  auto bell = std::make_shared<WakeBell>(executor);
  if (!parts_.table->insert(key, sequence, [bell] { bell->ring(); }, request.utf8)) {
    // A search of the same requester registered meanwhile: this one stays local.
    co_return std::move(local.stream);
  }
  FrameStream answer = FrameStream::create(executor, kSearchAnswerCapacity);
  ForwardedSearch forwarded;
  forwarded.key = key;
  forwarded.sequence = sequence;
  forwarded.requester = request.requester.name;
  forwarded.query = std::string(request.frame.payload.view());
  forwarded.result_limit = limit;
  forwarded.utf8 = request.utf8;
  LocalSearchCoordination coordination{
      .table = parts_.table,
      .search = std::move(forwarded),
      .local = std::move(local.stream),
      .client = std::move(answer.sender),
      .registry = parts_.registry,
      .contributors = parts_.contributors,
      .bell = std::move(bell),
      .clock = parts_.clock ? parts_.clock : make_steady_search_clock(),
      .max_payload = parts_.max_payload,
      .remote_limit = limits.remote_results,
  };

  auto task = [coordination = std::make_shared<LocalSearchCoordination>(std::move(coordination))](
                  boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
    return run_coordination(std::move(*coordination));
  };
  if (!parts_.spawn || !parts_.spawn("search-coordinator", std::move(task))) {
    (void)parts_.table->remove(key, sequence);
    std::vector<protocol::SharedBytes> end;
    if (auto frame = protocol::encode_frame(wire(protocol::MessageType::SearchEnd),
                                            std::string_view{}, parts_.max_payload)) {
      end.push_back(std::move(*frame));
    }
    co_return FrameStream::finished(executor, std::move(end));
  }
  co_return std::move(answer.receiver);
}

} // namespace kestrum
