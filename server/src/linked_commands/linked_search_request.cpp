#include "linked_commands/linked_search_request.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/point_settings.hpp"
#include "encoding/space_words.hpp"
#include "registry/session_record.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "linked_commands/linked_guild_share.hpp"
#include "linked_commands/linked_share_answers.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/share.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/search/search_conditions.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void linked_search_dropped(std::string_view error_id) {
  DiagnosticLine("KESTRUM_LINK_SEARCH_DROPPED").field("error_id", error_id).emit();
}

// The error text to the requester over the origin link, as a 404.
void send_error_text(const LinkSearchDesk& desk, const LinkRef& origin, std::string_view requester,
                     std::string text) {
  const protocol::Frame error{wire(MessageType::ErrorMessage),
                              protocol::SharedBytes::freeze(std::move(text))};
  (void)send_frame_to_requester(desk, origin, requester, error);
}

// Whether the points share gate refuses the requester.
boost::asio::awaitable<bool> share_gate_refuses(const SessionRuntime& runtime, const NetworkUserView& view) {
  if (!runtime.point_store || is_moderator_or_above(view.level)) {
    co_return false;
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings || !settings->enabled || !settings->search_block.share_count.enabled ||
      view.shared_files >= settings->search_block.share_count.value) {
    co_return false;
  }
  if (!runtime.login_authority) {
    co_return false;
  }
  auto account = co_await runtime.login_authority->lookup_account(view.name);
  if (!account) {
    co_return false; // a failed look-up lets the search run
  }
  if (!*account) {
    co_return true;
  }
  auto state = co_await runtime.login_authority->lookup_nick_state((*account)->id);
  co_return state && !*state;
}

struct SearchAsk {
  std::string requester;
  std::string requester_key;
  std::optional<std::string_view> query; // none: no space in the payload
};

// The requester and query of a well-formed payload; none after the drop line.
std::optional<SearchAsk> parse_search(std::string_view payload) {
  if (payload.empty() || payload.front() == ' ') {
    linked_search_dropped("invalid-request-payload");
    return std::nullopt;
  }
  std::optional<std::string> requester = protocol::decode_session_text(true, encoding::first_word(payload));
  if (!requester) {
    linked_search_dropped("invalid-requester-encoding");
    return std::nullopt;
  }
  SearchAsk ask{*requester, nick_key(*requester), std::nullopt};
  if (const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload)) {
    ask.query = parts->rest;
  }
  return ask;
}

boost::asio::awaitable<void> answer_search(const LinkedCommandContext& context,
                                           std::shared_ptr<LinkSearchDesk> desk,
                                           const LinkRef& source, const SearchAsk& ask) {
  const SessionRuntime& runtime = *context.runtime;
  auto end = [&] { desk->end_own_part(ask.requester, source); };
  if ((desk->search_gate() && desk->links().gate_refuses(source)) ||
      !runtime.runtime_limits.read().remote_search_enabled || !ask.query) {
    end();
    co_return;
  }
  const UserDirectory* directory = context.directory();
  auto view = directory == nullptr ? std::unexpected(SenderCheckError::UnknownSender)
                                   : find_linked_user(*directory, ask.requester, source.generation);
  if (!view) {
    if (view.error() == SenderCheckError::RouteMismatch) {
      linked_search_dropped("requester-route-mismatch");
    }
    end();
    co_return;
  }
  if (view->level == UserLevel::Leech) {
    end();
    co_return;
  }
  if (shares_paused(runtime)) {
    send_error_text(*desk, source, ask.requester,
                    render_protocol_text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE, runtime.language, {}));
    end();
    co_return;
  }
  if (co_await share_gate_refuses(runtime, *view)) {
    const std::optional<PointSettings> settings = points_settings(runtime);
    const std::string required = settings ? std::to_string(settings->search_block.share_count.value) : "0";
    send_error_text(*desk, source, ask.requester,
                    render_protocol_text(ProtocolTextKey::REMOTE_SEARCH_BLOCKED, runtime.language,
                                         {{"server_name", runtime.server_name},
                                          {"shared_files", std::to_string(view->shared_files)},
                                          {"required_files", required}}));
    end();
    co_return;
  }
  std::optional<DispatchPlace> place = desk->places().try_take();
  if (!place) {
    DiagnosticLine("KESTRUM_LINK_SEARCH_DEGRADED").field("error_id", "dispatch-queue-full").emit();
    end();
    co_return;
  }
  const protocol::Frame request{wire(MessageType::Search),
                                protocol::SharedBytes::copy_of(*ask.query)};
  const auto decoded = protocol::decode_share_request(request);
  const auto* search = decoded ? std::get_if<protocol::ShareMessage::Search>(&decoded->value) : nullptr;
  SplitSearch split;
  if (search != nullptr) {
    split = split_search_conditions(search->clauses);
  }
  if (split.outcome != SplitSearch::Outcome::Ready) {
    end();
    co_return;
  }
  // The catalogue's part and, when guild peers search, theirs: one 8019 after them all.
  const std::uint64_t cap =
      std::min<std::uint64_t>(runtime.runtime_limits.read().default_results, kAnsweredSearchResults);
  auto answer = std::make_shared<AnsweredSearch>(desk, source, ask.requester, cap);
  RemoteShareAsk job{desk, source, ask.requester, std::move(*view), std::move(*place)};
  (void)start_linked_search_job(runtime, std::move(job), std::move(split.clauses), answer);
  (void)ask_guild_for_linked_search(runtime, answer, *ask.query, cap);
  answer->end_part();
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_search_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame) {
  std::shared_ptr<LinkSearchDesk> desk = context.search;
  if (!desk) {
    co_return LinkCommandOutcome::Answered;
  }
  const std::optional<SearchAsk> ask = parse_search(frame.payload.view());
  if (!ask) {
    co_return LinkCommandOutcome::Answered;
  }
  const LinkRef source{origin.origin, origin.generation};
  // A stalled peer would answer only once it runs again, long after the source's search
  // has ended: its part, and the parts of the servers behind it, end here now.
  if (const std::vector<LinkRef> stalled = desk->links().stalled_beyond(source); !stalled.empty()) {
    desk->end_parts_beyond(ask->requester, source, stalled);
  }
  bool passed_on = false;
  if (std::vector<LinkRef> downstream = desk->links().downstream_of(source); !downstream.empty()) {
    passed_on = desk->open_relayed(ask->requester, ask->requester_key, source, downstream);
    if (!passed_on) {
      desk->end_parts_beyond(ask->requester, source, downstream);
    }
  }
  co_await answer_search(context, desk, source, *ask);
  co_return passed_on ? LinkCommandOutcome::Executed : LinkCommandOutcome::Answered;
}

} // namespace kestrum
