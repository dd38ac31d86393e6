/*
 * Answers a browse that a linked server relayed for one of its users. The payload is split into
 * requester and target, the requester is verified against the link the request came over, and the
 * target is then looked for here, behind another link and at a guild peer, in that order. Once the
 * requester is verified, either the request is handed on or an end frame is sent back, so that the
 * requester does not wait for a browse nobody runs. The outcome is Executed throughout.
 */
#include "linked_commands/linked_browse_request.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "encoding/space_words.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "linked_commands/linked_guild_share.hpp"
#include "linked_commands/linked_share_answers.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void linked_browse_dropped(std::string_view error_id) {
  DiagnosticLine("KESTRUM_LINK_BROWSE_DROPPED").field("error_id", error_id).emit();
}

// The end of a browse of `target` for a requester at `level`.
protocol::Frame linked_browse_end(const SessionRuntime& runtime, const std::string& target, UserLevel level) {
  // The defaults describe a target this server does not know: the nick as sent and address 0. A
  // known target gets its registered spelling, while the address stays 0 for a requester below
  // Moderator, as in "anna 0".
  std::string nick = target;
  std::uint32_t address = 0;
  if (runtime.registry) {
    if (auto profile = runtime.registry->user_profile_by_username_without_shares(nick_key(target))) {
      nick = profile->name;
      if (is_moderator_or_above(level) && profile->ipv4_address) {
        address = protocol_ipv4_number(*profile->ipv4_address);
      }
    }
  }
  return protocol::Frame{wire(MessageType::BrowseEnd),
                         protocol::SharedBytes::freeze(nick + " " + std::to_string(address))};
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_browse_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame) {
  const std::shared_ptr<LinkSearchDesk> desk = context.search;
  const std::string_view payload = frame.payload.view();
  if (!desk) {
    co_return LinkCommandOutcome::Executed;
  }
  if (payload.empty() || payload.front() == ' ') {
    linked_browse_dropped("invalid-request-payload");
    co_return LinkCommandOutcome::Executed;
  }
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts) {
    co_return LinkCommandOutcome::Executed;
  }
  const std::optional<std::string> requester = protocol::decode_session_text(true, parts->word);
  const std::optional<std::string> target = protocol::decode_session_text(true, parts->rest);
  const UserDirectory* directory = context.directory();
  if (!requester || !target || directory == nullptr) {
    co_return LinkCommandOutcome::Executed;
  }
  auto view = find_linked_user(*directory, *requester, origin.generation);
  if (!view) {
    if (view.error() == SenderCheckError::RouteMismatch) {
      linked_browse_dropped("requester-route-mismatch");
    }
    co_return LinkCommandOutcome::Executed;
  }
  const SessionRuntime& runtime = *context.runtime;
  const LinkRef source{origin.origin, origin.generation};
  const bool local_target =
      runtime.registry && runtime.registry->user_profile_by_username_without_shares(nick_key(*target));
  if (!local_target) {
    const std::optional<NetworkUserView> elsewhere = directory->lookup_network_user_location(*target);
    // The directory's link_id is compared with the link generation, so a target behind the origin
    // link is not sent back where the request came from. If the other link is gone or the send
    // fails, control falls through and the request is answered from here.
    if (elsewhere && elsewhere->link_id != static_cast<std::int64_t>(origin.generation)) {
      if (const auto link = desk->links().link_of(static_cast<std::uint64_t>(elsewhere->link_id));
          link && desk->links().send(*link, frame)) {
        co_return LinkCommandOutcome::Executed;
      }
    }
  }
  // Built ahead of the checks below because the early exits send it, and before view is moved into
  // the job, since it needs the requester's level.
  const protocol::Frame end = linked_browse_end(runtime, *target, view->level);
  if (view->level == UserLevel::Leech || (desk->browse_gate() && desk->links().gate_refuses(source))) {
    (void)send_frame_to_requester(*desk, source, *requester, end);
    co_return LinkCommandOutcome::Executed;
  }
  if (shares_paused(runtime)) {
    const protocol::Frame error{
        wire(MessageType::ErrorMessage),
        protocol::SharedBytes::freeze(
            render_protocol_text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE, runtime.language, {}))};
    (void)send_frame_to_requester(*desk, source, *requester, error);
    (void)send_frame_to_requester(*desk, source, *requester, end);
    co_return LinkCommandOutcome::Executed;
  }
  if (!local_target && browse_guild_user_for_link(runtime, desk, source, *requester, *target)) {
    co_return LinkCommandOutcome::Executed;
  }
  std::optional<DispatchPlace> place = desk->places().try_take();
  RemoteShareAsk ask{desk, source, *requester, std::move(*view), {}};
  if (place) {
    ask.place = std::move(*place);
  }
  // Moving the place into the ask leaves the optional engaged, so !place still means that no place
  // was free. A job that does not start is closed with the end here, just like a missing place.
  if (!place || !start_linked_browse_job(runtime, std::move(ask), *target)) {
    (void)send_frame_to_requester(*desk, source, *requester, end);
  }
  co_return LinkCommandOutcome::Executed;
}

} // namespace kestrum
