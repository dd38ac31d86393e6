#include "linked_commands/linked_search_results.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

struct SearchAnswer {
  std::string requester;
  std::string_view result; // empty for an end
};

std::optional<SearchAnswer> read_search_answer(const LinkFrame& frame) {
  std::string_view payload = frame.payload.view();
  if (frame.message_type != wire(MessageType::LinkSearchResult)) {
    auto requester = protocol::decode_session_text(true, payload);
    if (payload.empty() || !requester) {
      return std::nullopt;
    }
    return SearchAnswer{std::move(*requester), {}};
  }
  const std::size_t start = payload.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  payload.remove_prefix(start);
  const std::string_view word = encoding::first_word(payload);
  auto requester = protocol::decode_session_text(true, word);
  if (!requester) {
    return std::nullopt;
  }
  const auto tail = protocol::payload_tail_after_tokens(payload, 1);
  return SearchAnswer{std::move(*requester), tail ? tail->in(payload) : std::string_view{}};
}

void take_search_result(const LinkSearchDesk& desk, const LinkCommandOrigin& origin, std::size_t max_payload,
                 const SearchAnswer& answer, const LinkFrame& frame) {
  const std::string key = nick_key(answer.requester);
  const SearchPeer peer{desk.contributor_index(), search_peer_id(origin.origin, origin.generation)};
  const std::vector<PendingSearchTable::Match> waiting = desk.table().awaiting(key, peer);
  if (waiting.empty()) {
    if (const auto source = desk.relayed().source_for(key, origin.generation)) {
      (void)desk.links().send_as(*source, origin.origin, frame);
    }
    return;
  }
  const std::optional<std::string> text = protocol::decode_session_text(true, answer.result);
  if (!text || answer.result.empty()) {
    return;
  }
  for (const PendingSearchTable::Match& search : waiting) {
    auto bytes = protocol::encode_session_bytes_strict(*text, search.utf8);
    if (!bytes) {
      continue; // the requester's encoding cannot hold it
    }
    auto result =
        protocol::encode_frame(wire(MessageType::SearchResult), bytes->view(), max_payload);
    if (result) {
      (void)desk.table().push_result(search.key, search.sequence, peer, std::move(*result));
    }
  }
}

void take_search_end(const LinkSearchDesk& desk, const LinkCommandOrigin& origin, const SearchAnswer& answer) {
  const std::string key = nick_key(answer.requester);
  const SearchPeer peer{desk.contributor_index(), search_peer_id(origin.origin, origin.generation)};
  if (desk.table().end_peer_of_nick(key, peer)) {
    return;
  }
  if (const auto source = desk.relayed().end_downstream(key, origin.generation)) {
    std::optional<LinkFrame> end =
        make_link_frame(wire(MessageType::LinkSearchEnd),
                        protocol::SharedBytes::freeze(std::string(answer.requester)));
    if (!end || !desk.links().send_as(*source, origin.origin, std::move(*end))) {
      DiagnosticLine("KESTRUM_LINK_SEARCH_DEGRADED").field("error_id", "remote-terminal-queue-unavailable").emit();
    }
  }
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_search_answer(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                         const LinkFrame& frame) {
  const std::shared_ptr<LinkSearchDesk> desk = context.search;
  const std::optional<SearchAnswer> answer = read_search_answer(frame);
  if (!desk || !answer) {
    co_return LinkCommandOutcome::Executed;
  }
  if (frame.message_type == wire(MessageType::LinkSearchResult)) {
    if (!answer->result.empty()) {
      take_search_result(*desk, origin, context.runtime->max_payload, *answer, frame);
    }
  } else {
    take_search_end(*desk, origin, *answer);
  }
  co_return LinkCommandOutcome::Executed;
}

} // namespace kestrum
