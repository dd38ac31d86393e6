/*
 * Runs the web console's requests as session events of the server's console user and answers its
 * lookups of channels, members and terminals. Calls that act as the console first take a command
 * context from the service and give up with an empty or false answer when there is none. An event
 * then goes one way: its kind is mapped to a message type, the payload is wrapped with the
 * console's handle and encoding, the session runtime runs it, and the answer is taken from a
 * one-shot reply once the event has ended. Between calls the holder keeps just the shared service
 * pointer.
 */
#include "admin/console/open_nap_console_holder.hpp"

#include <utility>

#include "admin/management/console_commands.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/network_address.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/messages/private_message_delivery.hpp"
#include "dispatch/event_operation_table.hpp"
#include "protocol/channels/channel_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// The client message a console action runs as, and its event: the message's row's kind.
struct ConsoleEventRoute {
  SessionEventKind kind;
  std::uint16_t type;
};

ConsoleEventRoute route_of(protocol::MessageType type) {
  return {client_message_kind(protocol::wire(type)), protocol::wire(type)};
}

// Whois leaves the switch and shares the last return, so the function has a result on every path;
// a value outside the enumeration would run as a Whois too.
ConsoleEventRoute route_of(ConsoleEventKind kind) {
  using protocol::MessageType;
  switch (kind) {
  case ConsoleEventKind::Join:
    return route_of(MessageType::ChannelJoin);
  case ConsoleEventKind::Part:
    return route_of(MessageType::ChannelPart);
  case ConsoleEventKind::Speak:
    return route_of(MessageType::ChannelPublicSend);
  case ConsoleEventKind::PrivateMessage:
    return route_of(MessageType::PrivateMessage);
  case ConsoleEventKind::Whois:
    break;
  }
  return route_of(MessageType::Whois);
}

// Builds a one-frame event as if the console's own connection had sent the message. The reply
// channel is not set here: run_for_reply adds it just before the run.
SessionEvent console_event(const ConsoleCommandContext& context, SessionEventKind kind,
                           std::uint16_t type, std::string payload) {
  SessionEvent event(kind, FrameEventContent{protocol::Frame{
                               type, protocol::SharedBytes::freeze(std::move(payload))}});
  event.session = context.console.handle;
  // A text_encoding of 1 is UTF-8, the same test as in identity(). The flag must agree with the
  // encoding in which the caller wrote the payload.
  event.utf8 = context.console.identity.text_encoding == 1;
  return event;
}

// Runs `event` with a one-shot reply of type Reply and takes what it answered; none when
// the runtime failed or the event ended without an answer.
template <class Reply>
asio::awaitable<std::optional<Reply>> run_for_reply(std::shared_ptr<const SessionRuntime> runtime,
                                                    SessionEvent event) {
  // Reply has to be the type the event's kind is answered with: run_event asks for
  // ChannelMembershipReply on a join or part and SessionReplyBlocks otherwise, browse for
  // FrameStreamReply. The sender travels inside the event, the receiver stays here.
  auto [sender, receiver] = make_one_shot<Reply>();
  event.reply = std::move(sender);
  if (co_await run_event_operation(std::move(runtime), std::move(event), nullptr) ==
      EventCompletion::RuntimeFailure) {
    co_return std::nullopt;
  }
  // The event has ended: its answer, if any, was sent.
  std::optional<Reply> reply;
  (void)receiver.try_take(reply);
  co_return std::move(reply);
}

// A value-initialised address stands for one that is not known; terminals() then leaves the row's
// ip unset instead of writing out a meaningless address.
bool is_unknown_terminal_address(const IpAddress& address) {
  return address == IpAddress{};
}

class OpenNapConsoleHolder final : public ConsoleSessionHolder {
public:
  explicit OpenNapConsoleHolder(std::shared_ptr<const OpenNapService> service)
      : service_(std::move(service)) {}

  std::optional<ConsoleIdentity> identity() const override {
    auto context = acquire_console_command_context(*service_);
    if (!context) {
      return std::nullopt;
    }
    // The reference points into `context`, which lives until the return; the name is copied, so
    // the answer does not depend on the context afterwards.
    const SessionIdentity& identity = context->console.identity;
    return ConsoleIdentity{identity.name, identity.text_encoding == 1,
                           static_cast<std::uint8_t>(user_level_number(identity.level))};
  }

  asio::awaitable<std::optional<ConsoleEventAnswer>> run_event(ConsoleEventKind kind,
                                                               std::string payload) override {
    auto context = acquire_console_command_context(*service_);
    if (!context) {
      co_return std::nullopt;
    }
    const ConsoleEventRoute route = route_of(kind);
    SessionEvent event = console_event(*context, route.kind, route.type, std::move(payload));
    // What the delivery drops of a message or speech it tells the console through the
    // receipt, as it tells a client nothing.
    std::shared_ptr<DeliveryReceipt> receipt;
    if (kind == ConsoleEventKind::Speak || kind == ConsoleEventKind::PrivateMessage) {
      // The event is moved into the run, so the receipt is shared: the event holds one pointer and
      // this coroutine the other, to read it after the event has ended.
      receipt = std::make_shared<DeliveryReceipt>();
      std::get<FrameEventContent>(event.content).receipt = receipt;
    }
    // Join and Part are answered with a different reply type, one that also carries the notices
    // for other members, hence their own path.
    const bool membership = kind == ConsoleEventKind::Join || kind == ConsoleEventKind::Part;
    if (membership) {
      std::optional<ChannelMembershipReply> reply =
          co_await run_for_reply<ChannelMembershipReply>(context->runtime, std::move(event));
      if (!reply) {
        co_return std::nullopt;
      }
      // `dropped` is left at its default of false, since a join or part was given no receipt.
      co_return ConsoleEventAnswer{std::move(reply->frames), std::move(reply->notifications)};
    }
    std::optional<SessionReplyBlocks> frames =
        co_await run_for_reply<SessionReplyBlocks>(context->runtime, std::move(event));
    if (!frames) {
      co_return std::nullopt;
    }
    // For a Whois the receipt pointer is null, and the && yields false without touching it.
    co_return ConsoleEventAnswer{std::move(*frames), {}, receipt && receipt->dropped()};
  }

  asio::awaitable<std::optional<FrameStreamReceiver>> browse(std::string payload) override {
    auto context = acquire_console_command_context(*service_);
    if (!context) {
      co_return std::nullopt;
    }
    // A share command carries a list of frames, here with a single one. console_event builds the
    // other content type, so the session handle and encoding are set by hand below.
    ShareCommandContent content;
    content.frames.push_back(protocol::Frame{wire(MessageType::Browse),
                                             protocol::SharedBytes::freeze(std::move(payload))});
    SessionEvent event(SessionEventKind::ShareCommand, std::move(content));
    event.session = context->console.handle;
    event.utf8 = context->console.identity.text_encoding == 1;
    std::optional<FrameStreamReply> stream =
        co_await run_for_reply<FrameStreamReply>(context->runtime, std::move(event));
    // Two layers can be empty: the outer one when the run failed or went unanswered, the inner one
    // when the answer holds no stream. The double dereference below relies on both tests.
    if (!stream || !*stream) {
      co_return std::nullopt;
    }
    co_return std::move(**stream);
  }

  bool drops_private_text(std::string_view text) const override {
    auto context = acquire_console_command_context(*service_);
    return context && private_text_dropped_silently(*context->runtime, text,
                                                    context->console.identity.text_encoding == 1);
  }

  bool refuses_private_messages(std::string_view target) const override {
    auto context = acquire_console_command_context(*service_);
    if (!context) {
      return false;
    }
    const SessionRuntime& runtime = *context->runtime;
    // The runtime's own egress is asked when it has one, otherwise the one user_egress_of gives
    // for this runtime; the question is the same in both branches.
    if (runtime.egress) {
      return recipient_refuses_private_messages(*runtime.egress, context->console.handle, target);
    }
    return recipient_refuses_private_messages(user_egress_of(runtime), context->console.handle,
                                              target);
  }

  // Text that is not rich answers false without reading the setting. A relaxed load is enough
  // because the flag is a lone value that no other data is ordered by.
  bool drops_channel_text(std::string_view text) const override {
    auto context = acquire_console_command_context(*service_);
    // The setting is read for each line, as the channel reads it.
    return context && protocol::carries_rich_text(text) &&
           !context->runtime->channel_rtf_enabled->load(std::memory_order_relaxed);
  }

  void route_reply(std::vector<protocol::SharedBytes> frames, std::string_view label) override {
    auto context = acquire_console_command_context(*service_);
    // Without a console session there is no outbox to fill, so the frames are discarded here and
    // nothing is reported to the caller.
    if (context) {
      deliver_console_replies(*context, std::move(frames), label);
    }
  }

  std::vector<std::string> channels() const override {
    auto context = acquire_console_command_context(*service_);
    if (!context || !context->runtime->channel_registry) {
      return {};
    }
    auto names = context->runtime->channel_registry->memberships_of_session(context->console.handle);
    return names ? std::move(*names) : std::vector<std::string>{};
  }

  std::optional<std::vector<MemberLine>> members(std::string_view channel) const override {
    auto context = acquire_console_command_context(*service_);
    if (!context || !context->runtime->channel_registry) {
      return std::nullopt;
    }
    // The registry is given the console's level number and decides by it what may be listed.
    auto lines = context->runtime->channel_registry->console_member_list(
        channel, user_level_number(context->console.identity.level));
    if (!lines) {
      return std::nullopt;
    }
    return std::move(*lines);
  }

  std::vector<admin_api::WhoisTerminalRow> terminals(std::string_view name) const override {
    // No console context is taken here: the runtime comes straight from the service, so terminals
    // can be listed while no console session is live.
    const std::shared_ptr<const SessionRuntime>& runtime = service_->session_runtime();
    std::vector<admin_api::WhoisTerminalRow> rows;
    if (!runtime) {
      return rows;
    }
    // The registry and the directory are independent sources: when one is absent, the rows of the
    // other are still returned. The registry is searched by nick_key(name), the directory by the
    // name as given.
    if (runtime->registry) {
      for (const TerminalView& view : runtime->registry->terminal_views_by_username(nick_key(name))) {
        admin_api::WhoisTerminalRow row;
        if (!is_unknown_terminal_address(view.address)) {
          row.ip = ip_address_text(view.address);
        }
        row.connecting_port = view.connecting_port;
        row.data_port = view.data_port;
        row.software = view.client;
        row.login_at = view.login_time;
        rows.push_back(std::move(row));
      }
    }
    if (runtime->user_directory) {
      // A remote location fills in address, data port and software; the connecting port and login
      // time of such a row keep their defaults.
      for (const RemoteLocation& location : runtime->user_directory->remote_locations(name)) {
        admin_api::WhoisTerminalRow row;
        if (location.address) {
          row.ip = ip_address_text(*location.address);
        }
        row.data_port = location.port;
        row.software = location.client;
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  std::optional<ConsoleChannelReceiver> subscribe(std::shared_ptr<WakeBell> bell) override {
    // The feed belongs to the service and not to the console session, so subscribing works without
    // a live console.
    const std::shared_ptr<ConsoleChannelFeed>& feed = service_->console_channel_feed();
    if (!feed) {
      return std::nullopt;
    }
    return feed->subscribe_with(std::move(bell));
  }

private:
  // Shared ownership keeps the service alive as long as the holder. The console session and the
  // runtime are deliberately not stored beside it, as they can change between calls.
  std::shared_ptr<const OpenNapService> service_;
};

} // namespace

std::shared_ptr<ConsoleSessionHolder>
make_open_nap_console_holder(std::shared_ptr<const OpenNapService> service) {
  return std::make_shared<OpenNapConsoleHolder>(std::move(service));
}

} // namespace kestrum
