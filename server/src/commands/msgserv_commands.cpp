#include "commands/msgserv_commands.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

using MsgServCommandFrames = std::vector<protocol::SharedBytes>;

boost::asio::awaitable<MsgServCommandFrames> msgserv_listing(const SessionRuntime& runtime,
                                                             SessionHandle requester,
                                                             NoticeTarget target,
                                                             MsgServListing listing, bool utf8) {
  const std::shared_ptr<const LoginAuthority> authority = runtime.login_authority;
  if (!authority) {
    co_return msgserv_list_frames(runtime, requester, target, listing, utf8);
  }
  auto job = [&runtime, &requester, &target, listing,
              utf8]() -> std::expected<MsgServCommandFrames, AccountStoreError> {
    return msgserv_list_frames(runtime, requester, target, listing, utf8);
  };
  auto listed = co_await authority->run_blocking(std::move(job));
  co_return listed ? std::move(*listed) : MsgServCommandFrames{};
}

boost::asio::awaitable<MsgServCommandFrames>
run_msgserv_command(const SessionRuntime& runtime, MsgServKind kind, MsgServRequest request) {
  const NoticeTarget from_msgserv(ServiceNoticeTarget{ServicePseudoUser::MsgServ});
  switch (kind) {
  case MsgServKind::List:
    co_return co_await msgserv_listing(runtime, request.requester, from_msgserv,
                                       MsgServListing::All, request.utf8);
  case MsgServKind::DeliverUnread:
    co_return co_await msgserv_listing(runtime, request.requester, from_msgserv,
                                       MsgServListing::Delivered, request.utf8);
  case MsgServKind::Send:
    co_return co_await msgserv_send(runtime, std::move(request));
  case MsgServKind::Delete:
    co_return co_await msgserv_delete(runtime, std::move(request));
  case MsgServKind::Clear:
    co_return co_await msgserv_clear(runtime, std::move(request));
  }
  co_return MsgServCommandFrames{};
}

boost::asio::awaitable<EventCompletion>
run_msgserv_command_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                          SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  const bool utf8 = event.utf8;
  if (!runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load()) {
    const std::string offline = protocol::encode_session_text(
        utf8, render_protocol_text(ProtocolTextKey::MSGSERV_OFFLINE, runtime.language, {}));
    std::optional<protocol::SharedBytes> notice = encode_sender_notice(
        runtime.max_payload, NoticeTarget(ServiceNoticeTarget{ServicePseudoUser::MsgServ}),
        offline, utf8);
    co_return complete_with_frames(
        event, notice ? MsgServCommandFrames{std::move(*notice)} : MsgServCommandFrames{});
  }
  const std::optional<MsgServKind> kind = msgserv_kind_of(frame->message_type);
  if (!kind) {
    co_return complete_with_frames(event, {});
  }
  MsgServRequest request{*event.session,
                         protocol::encode_session_text(utf8, frame->payload.view()), utf8};
  MsgServCommandFrames answer = co_await run_msgserv_command(runtime, *kind, std::move(request));
  co_return complete_with_frames(event, std::move(answer));
}

} // namespace kestrum
