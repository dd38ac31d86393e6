/*
 * Takes one transfer request out of a session event and settles which frames its sender gets back.
 * A download from a session still registering its shares is turned away first, then a Download
 * must pass the share gate, and only then does the request reach the relay, whose flood verdict is
 * enforced last. Each path ends in complete_with_frames, possibly with no frames, or in abandon,
 * which gives up the reply.
 */
#include "login/transfers/transfer_admission.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "delivery/transfers/transfer_request.hpp"
#include "login/after_login/share_requirement.hpp"
#include "login/transfers/transfer_flood_enforcement.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {


using protocol::TransferKind;

// The reply is dropped unanswered: the requester's session ends (Io).
EventCompletion abandon(SessionEvent& event) {
  // Completed is returned although nothing was answered: it says that the handler is done, not
  // that a reply was sent.
  event.reply = std::monostate{};
  return EventCompletion::Completed;
}

// The text is framed as it stands, so the caller must have rendered it in the session's encoding
// already. Empty when no frame can be made within the payload limit.
std::optional<protocol::SharedBytes> error_message(const SessionRuntime& runtime, std::string text) {
  auto frame = protocol::encode_error_message(text, runtime.max_payload);
  return frame ? std::optional(std::move(*frame)) : std::nullopt;
}

// Step 1a: the two frames for a download while the initial shares are being registered.
std::optional<SessionReplyBlocks> registering_reply(const SessionRuntime& runtime,
                                                    const protocol::TransferRequest& request,
                                                    bool utf8) {
  auto echo = protocol::encode_frame(protocol::encode_upload_refused(std::nullopt, request.payload),
                                     runtime.max_payload);
  std::optional<protocol::SharedBytes> notice =
      error_message(runtime, render_shares_registering_notice(runtime.language, utf8));
  // Both frames or neither: the sender never gets the refusal without its explanation, or the
  // other way round.
  if (!echo || !notice) {
    return std::nullopt;
  }
  return SessionReplyBlocks{std::move(*echo), std::move(*notice)};
}

// Whether the sender's account is a friend's (exempt from points); no when it has none or
// a lookup fails.
boost::asio::awaitable<bool> is_friend_sender(const SessionRuntime& runtime,
                                              const SessionHandle& sender) {
  if (!runtime.login_authority || !runtime.registry) {
    co_return false;
  }
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(sender);
  if (!snapshot || !snapshot->identity.account) {
    co_return false;
  }
  const AccountId account = *snapshot->identity.account;
  auto marked = co_await runtime.login_authority->is_friend_account(account);
  // The first test covers a failed lookup, the second the answer itself, so a failure counts as
  // not a friend.
  co_return marked && *marked;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_p2p_delivery_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                       SessionEvent event) {
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  // An event that lacks a frame, a session or a registry is completed with no frames. Unlike
  // abandon, this still settles the reply; an unparsable request below is treated the same way.
  if (content == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const auto decoded = protocol::decode_transfer_request(content->frame);
  if (!decoded.is_parsed()) {
    co_return complete_with_frames(event, {});
  }
  const protocol::TransferRequest request = decoded.value();
  const SessionHandle sender = *event.session;
  const bool utf8 = event.utf8;

  if (request.kind == TransferKind::Download || request.kind == TransferKind::DownloadFirewall) {
    if (tracked_session_contains(runtime, sender)) {
      std::optional<SessionReplyBlocks> reply = registering_reply(runtime, request, utf8);
      if (!reply) {
        co_return abandon(event);
      }
      co_return complete_with_frames(event, std::move(*reply));
    }
  }
  // DownloadFirewall and the other kinds skip the gate and go straight to the relay.
  if (request.kind == TransferKind::Download) {
    // No exempt name: browsing one's own share never applies to a download.
    std::string no_exempt_name;
    const ShareRequirementResult gate = co_await check_share_gate(
        runtime, sender, std::move(no_exempt_name), ShareGate::BrowseQueue);
    // Must come before the next test: 254 also differs from 255, so a failed evaluation would
    // otherwise be shown to the user as a refusal.
    if (gate.verdict == kShareRequirementNotEvaluated) {
      co_return abandon(event);
    }
    if (gate.verdict != kShareRequirementAllowed) {
      std::optional<protocol::SharedBytes> refusal = error_message(
          runtime, render_share_requirement_refusal(runtime.language,
                                                    ProtocolTextKey::POINT_SHARE_OPERATION_DOWNLOAD,
                                                    std::nullopt, gate, utf8));
      if (!refusal) {
        co_return abandon(event);
      }
      // Only verdict 0 can be silenced; 1 and 2 are sent whatever the user's mode. The refusal is
      // built before this test, so one that cannot be framed abandons the event even for a
      // silenced user.
      if (gate.verdict == 0 && runtime.registry->session_summary(sender).error_notice_off) {
        co_return complete_with_frames(event, {});
      }
      co_return complete_with_frames(event, SessionReplyBlocks{std::move(*refusal)});
    }
  }

  // Looked up before the relay starts, which takes the answer as a plain flag.
  const bool friend_sender = co_await is_friend_sender(runtime, sender);
  const TransferRelay relay = transfer_relay_of(runtime);
  std::optional<TransferOutcome> outcome =
      co_await run_transfer_request(relay, sender, request, utf8, friend_sender);
  if (!outcome) {
    co_return abandon(event);
  }
  SessionReplyBlocks frames = std::move(outcome->frames);
  // A flood verdict does not replace the relay's reply: its frames are kept and a demotion notice
  // goes after them. A ban yields no notice, so the frames then go out alone.
  if (outcome->flood) {
    std::optional<protocol::SharedBytes> notice =
        co_await enforce_transfer_flood_limit(runtime, outcome->flood->verdict,
                                              std::move(outcome->flood->nick),
                                              FloodReason::Download, utf8);
    if (notice) {
      frames.push_back(std::move(*notice));
    }
  }
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
