/*
 * Carries transfer traffic between guild peers and this server, in both directions. For a peer's
 * message, deliver_guild_transfer sorts it into a request or an answer, rebuilds it with the names
 * users see on this side, and awaits the transfer provider; a request the provider does not
 * deliver is answered on the same link. For local users, the GuildService methods turn a typed
 * name into a route and wrap transfer, browse and queue limit messages in the guild layouts. The
 * sending methods ask may_relay_for about the sender first and return false when it says no.
 */
#include "guild/guild_transfer_relay.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "delivery/transfers/guild_transfer_bridge.hpp"
#include "guild/guild_peer_link.hpp"
#include "guild/guild_service.hpp"
#include "protocol/shares/share.hpp"

namespace kestrum {

namespace asio = boost::asio;
using protocol::CapabilityCode;

namespace {

// The peer's user under its visible and qualified names; the nick as announced for a
// name it lacks, or when it has left.
std::pair<std::string, std::string> shown_names(const GuildService& guild, const GuildPeerLink& link,
                                                std::string_view nick) {
  // The lookup is tied to the link's generation, so once a later session has replaced the peer's
  // table this finds nobody and both names stay as the announced nick.
  const std::optional<GuildUser> user = guild.presence().user_of_peer(link.peer_key, link.generation, nick);
  std::pair<std::string, std::string> names{std::string(nick), std::string(nick)};
  if (user && user->visible_name) {
    names.first = *user->visible_name;
  }
  if (user && user->qualified_name) {
    names.second = *user->qualified_name;
  }
  return names;
}

GuildTransferRequest request_of(const GuildPeerLink& link, const GuildUser& downloader, std::string uploader,
                                std::string filename) {
  GuildTransferRequest request;
  request.presentation = {link.peer_key, link.hostname, downloader.nick, downloader.qualified_name.value_or("")};
  request.requester_nick = downloader.visible_name;
  request.requester_link_nick = downloader.qualified_name;
  request.requester_speed = downloader.speed;
  request.uploader_nick = std::move(uploader);
  request.filename = std::move(filename);
  return request;
}

// The address and offer a transfer entry carries.
GuildTransferAddress address_of(const protocol::GuildTransferEntry& entry) {
  return GuildTransferAddress{entry.md5, entry.ip, entry.port, entry.speed};
}

GuildTransferAnswer answer_of(const GuildService& guild, const GuildPeerLink& link, std::string downloader,
                              std::string_view uploader, std::string filename, GuildTransferAnswerKind kind) {
  auto [visible, qualified] = shown_names(guild, link, uploader);
  GuildTransferAnswer answer;
  answer.downloader_nick = std::move(downloader);
  answer.uploader_nick = std::move(visible);
  answer.uploader_link_nick = std::move(qualified);
  answer.filename = std::move(filename);
  answer.kind = kind;
  return answer;
}

} // namespace

// The coroutine takes its arguments by value, so its frame owns the message and shares the guild
// and link while it is suspended; the get_if pointers below point into that message. A request
// without an actor leaves `request` empty and matches none of the answer branches, so it ends with
// nothing sent.
asio::awaitable<void> deliver_guild_transfer(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                                             protocol::GuildMessage message, std::optional<GuildUser> actor) {
  const std::shared_ptr<GuildTransferProvider> provider = guild->transfer_provider();
  const std::string server = guild->local_identity().server_name;
  // The request's two nicks (downloader, uploader) and file, for its answer.
  std::optional<GuildTransferRequest> request;
  std::string downloader;
  if (const auto* download = std::get_if<protocol::GuildDownloadRequest>(&message)) {
    if (actor) {
      request = request_of(*link, *actor, download->to, download->filename);
      downloader = download->from;
    }
  } else if (const auto* push = std::get_if<protocol::GuildFirewalledDownloadAck>(&message)) {
    if (actor) {
      const protocol::GuildTransferEntry& entry = push->entry;
      request = request_of(*link, *actor, push->to, entry.filename);
      request->requester_speed = entry.speed;
      request->push = address_of(entry);
      downloader = entry.nick;
    }
  }
  if (request) {
    // Copied before the request is moved into the provider call; the reply below still needs both.
    const std::string uploader = request->uploader_nick;
    const std::string filename = request->filename;
    GuildTransferResult result{2, 3}; // no provider: refused, code 3
    if (provider) {
      auto delivering = provider->deliver_guild_transfer_request(std::move(*request));
      result = co_await std::move(delivering);
    }
    // Status 0 sends nothing, 1 sends the get error, and any other value sends the refusal with
    // the result's reason. The initial {2, 3} therefore takes the last branch when no provider has
    // replaced it.
    if (result.status == 1) {
      (void)link->sender.send(protocol::GuildUploadAccepted{server, downloader, uploader, filename});
    } else if (result.status != 0) {
      (void)link->sender.send(protocol::GuildUploadFailed{server, downloader, result.reason, uploader, filename});
    }
    co_return;
  }
  if (!provider) {
    co_return;
  }
  std::optional<GuildTransferAnswer> answer;
  if (const auto* ack = std::get_if<protocol::GuildDownloadAck>(&message)) {
    answer = answer_of(*guild, *link, ack->to, ack->entry.nick, ack->entry.filename,
                       GuildTransferAnswerKind::Accepted);
    // Assigns just the address part of the answer, after answer_of has built the rest, so names,
    // file and kind are kept.
    static_cast<GuildTransferAddress&>(*answer) = address_of(ack->entry);
  } else if (const auto* failed = std::get_if<protocol::GuildFirewalledDownloadRequest>(&message)) {
    answer = answer_of(*guild, *link, failed->to, failed->from, failed->filename,
                       GuildTransferAnswerKind::AcceptFailed);
  } else if (const auto* error = std::get_if<protocol::GuildUploadAccepted>(&message)) {
    // Despite its name this type carries a get error, as it does in the reply to a failed request
    // above.
    answer = answer_of(*guild, *link, error->to, error->from, error->filename, GuildTransferAnswerKind::GetError);
  } else if (const auto* refused = std::get_if<protocol::GuildUploadFailed>(&message)) {
    answer = answer_of(*guild, *link, refused->to, refused->from, refused->filename,
                       GuildTransferAnswerKind::Refused);
    answer->refusal = refused->code;
  }
  if (answer) {
    auto delivering = provider->deliver_guild_transfer_answer(std::move(*answer));
    co_await std::move(delivering);
  }
}

// ---- The road of local users' messages to guild users ----

std::optional<GuildUserRoute> GuildService::route_of(std::string_view nick) {
  const std::optional<GuildUser> user = resolve_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  // The route carries the nick as the home peer announced it, not the name the local client typed:
  // a user reached as "Bob(KS)" is routed as "Bob", the name its peer knows.
  return GuildUserRoute{user->home_peer, user->nick};
}

bool GuildService::offers_transfers(const GuildUserRoute& route) {
  return live_sender(route.peer, CapabilityCode::Xfer).has_value();
}

bool GuildService::send_transfer(const GuildTransferMessage& message) {
  if (!may_relay_for(message.sender_nick)) {
    return false;
  }
  const std::string server = local_identity().server_name;
  const std::string& target = message.route.relay_data;
  const protocol::GuildTransferEntry entry{message.sender_nick, message.address,    message.port,
                                           message.file_name,   std::string(protocol::kUnknownChecksum), message.link_speed};
  protocol::GuildMessage guild_message;
  switch (message.kind) {
  case protocol::TransferKind::Download:
    // Here the sender is the downloader and comes before the target; in the failed acceptance
    // below the sender is the uploader and comes after it. Swapping either pair would reverse the
    // transfer's roles at the peer.
    guild_message = protocol::GuildDownloadRequest{server, message.sender_nick, target, message.file_name};
    break;
  case protocol::TransferKind::DownloadFirewall:
    guild_message = protocol::GuildFirewalledDownloadAck{server, target, entry};
    break;
  case protocol::TransferKind::UploadAccepted:
    guild_message = protocol::GuildDownloadAck{server, target, entry};
    break;
  case protocol::TransferKind::UploadFailed:
    guild_message = protocol::GuildFirewalledDownloadRequest{server, target, message.sender_nick, message.file_name};
    break;
  }
  return send_to_peer_user(message.route.peer, CapabilityCode::Xfer, guild_message);
}

bool GuildService::relay_direct_browse(const GuildBrowseMessage& message) {
  const std::optional<GuildUser> user = resolve_relayed_user(message.target_nick);
  // Kind is checked before it is added to 640 below: 0 gives 640 and 1 gives 641, while 2 is
  // refused and never reaches the wire.
  if (!user || message.kind > 1 || !may_relay_for(message.sender_nick)) {
    return false;
  }
  const protocol::GuildMessage relayed =
      protocol::GuildRelayedMessage{local_identity().server_name, static_cast<std::uint16_t>(640 + message.kind),
                                    message.sender_nick, message.address, message.port, user->nick};
  return send_to_peer_user(user->home_peer, CapabilityCode::Browse, relayed);
}

bool GuildService::relay_queue_limit(const GuildQueueLimitMessage& message) {
  if (!may_relay_for(message.reporter_nick)) {
    return false;
  }
  // The body is the target, the quoted file name and, when a limit is set, the number: bob, a
  // b.mp3 and 3 give bob "a b.mp3" 3. The quotes keep a name with spaces in one piece, and a limit
  // of 0 is still written, since the test is for presence.
  std::string body = message.route.relay_data + " \"" + message.file_name + '"';
  if (message.limit) {
    body.append(" ").append(std::to_string(*message.limit));
  }
  const protocol::GuildMessage relayed =
      protocol::GuildRelayedMessage{local_identity().server_name,
                                    wire(protocol::MessageType::QueueLimit),
                                    message.reporter_nick,
                                    0,
                                    0,
                                    std::move(body)};
  return send_to_peer_user(message.route.peer, CapabilityCode::Xfer, relayed);
}

} // namespace kestrum
