/*
 * Steers the answer to a relayed request back to the terminal or link that asked. Recording looks
 * at the directory and the registry first and writes to the shared table only when the answer
 * could need the entry. Lookup runs in layers: the record alone, then the record with a fallback
 * to the target's terminals here, then a reply frame whose type and payload fields choose the
 * lookup. A departure wrapper clears an ending terminal's routes before the session is passed on,
 * so the table does not keep handles of departed sessions.
 */
#include "delivery/egress/return_routes.hpp"

#include <utility>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

using protocol::MessageType;
namespace {

// The (link id, slot) of every remote entry of the nick.
std::vector<RemoteReturnRoute> current_links_of(const UserEgress& egress, std::string_view nick) {
  // Without a directory the list stays empty, which later reads as a target seen on no link.
  std::vector<RemoteReturnRoute> links;
  if (const UserDirectory* directory = egress.directory()) {
    for (const NetworkUserView& entry : directory->remote_user_entries(nick)) {
      links.push_back(RemoteReturnRoute{entry.link_id, entry.link_slot});
    }
  }
  return links;
}

// The payload field a reply of this type is routed by, when it is one of the routed types.
struct RoutedField {
  // Zero-based position in the tokenized payload of the file or requester text that decides the
  // route.
  std::size_t index = 0;
  enum class By : std::uint8_t { SharedFile, TransferRoute, PendingRoute } by = By::SharedFile;
};
// The types share no payload layout, so each carries its own index: 3 means the fourth field, and
// a payload needs at least four fields to be routed by it. Nullopt marks a type that is not routed
// at all.
std::optional<RoutedField> routed_field(std::uint16_t type) {
  switch (type) {
  case wire(MessageType::AlternateDownloadAck):
    return RoutedField{3, RoutedField::By::SharedFile};
  case wire(MessageType::UploadRequest):
    return RoutedField{1, RoutedField::By::SharedFile};
  case wire(MessageType::DownloadAck):
    return RoutedField{3, RoutedField::By::TransferRoute};
  case wire(MessageType::TransferError):
  case wire(MessageType::UploadRefused):
    return RoutedField{1, RoutedField::By::TransferRoute};
  case wire(MessageType::DirectBrowseError):
    return RoutedField{0, RoutedField::By::PendingRoute};
  default:
    return std::nullopt;
  }
}

class ReturnRouteForgetting final : public SessionDeparture {
public:
  ReturnRouteForgetting(std::shared_ptr<SessionDeparture> inner, UserEgress egress)
      : inner_(std::move(inner)), egress_(std::move(egress)) {}

  std::optional<SessionDepartureResult> take_session_out(const SessionHandle& session) override {
    // The name is looked up before `inner_` runs, because the routes are keyed by nick and the
    // session may no longer resolve to one once it has been taken out. A session without a name
    // has nothing to forget.
    if (const std::optional<std::string> nick = egress_.registry().username_of_session(session)) {
      forget_return_routes(egress_, *nick, session);
    }
    if (!inner_) {
      // With no inner port the departure still counts as handled: an empty result, not nullopt.
      return SessionDepartureResult{};
    }
    return inner_->take_session_out(session);
  }

private:
  std::shared_ptr<SessionDeparture> inner_;
  UserEgress egress_;
};

} // namespace

std::shared_ptr<SessionDeparture>
departure_forgetting_return_routes(std::shared_ptr<SessionDeparture> inner, UserEgress egress) {
  return std::make_shared<ReturnRouteForgetting>(std::move(inner), std::move(egress));
}

void record_return_route(const UserEgress& egress, std::string_view target_nick,
                         ReturnRoute route, std::string_view requester_nick,
                         std::optional<std::string_view> text) {
  const std::string target_key = nick_key(target_nick);
  const std::string requester_key = nick_key(requester_nick);
  const bool remote = std::holds_alternative<RemoteReturnRoute>(route);
  // Stays unset for a local route, which tells the table to leave the target's remote records
  // alone; a set but empty list would drop them all.
  std::optional<std::vector<RemoteReturnRoute>> links;
  if (remote) {
    links = current_links_of(egress, target_nick);
  }
  // One remote entry and no terminal here: the answer finds the user by name.
  if (!links || links->size() < 2) {
    if (egress.registry().snapshots_by_username(target_key).empty()) {
      return;
    }
  }
  ReturnRouteTable& table = egress.return_routes();
  if (text) {
    table.record_transfer(target_key, requester_key, std::string(*text), route, links);
    return;
  }
  // A local pending route is worth keeping only from the second terminal on; a remote one has
  // passed the check above.
  if (table.lifetime() &&
      (remote || egress.registry().terminal_handles_by_username(target_key).size() > 1)) {
    table.record_pending(target_key, requester_key, route);
  } else {
    // An older route for the same pair, perhaps recorded while the target had two terminals, would
    // otherwise still be found and steer this answer.
    table.forget_pending(target_key, requester_key);
  }
}

void forget_return_routes(const UserEgress& egress, std::string_view target_nick,
                          const std::optional<SessionHandle>& handle) {
  // The links are read before the table call, so the directory is not queried under the table's
  // mutex.
  const std::vector<RemoteReturnRoute> links = current_links_of(egress, target_nick);
  egress.return_routes().forget(nick_key(target_nick), links, handle);
}

// `target_key` is used as given and must already be in nick_key form, since records are stored
// under such keys; only the requester's nick is converted here. The presence of `text` picks the
// transfer map over the pending map.
TransferReplyRoute find_recorded_reply_route(const UserEgress& egress, std::string_view target_key,
                                             std::string_view requester_nick,
                                             std::optional<std::string_view> text, bool take) {
  const std::string target(target_key);
  const std::string requester = nick_key(requester_nick);
  ReturnRouteTable& table = egress.return_routes();
  const std::optional<ReturnRoute> route = text ? table.find_transfer(target, requester, *text, take)
                                                : table.find_pending(target, requester, take);
  TransferReplyRoute found;
  if (!route) {
    return found;
  }
  if (const auto* remote = std::get_if<RemoteReturnRoute>(&*route)) {
    found.remote = *remote;
    return found;
  }
  const SessionHandle& handle = std::get<LocalReturnRoute>(*route).handle;
  // The recorded handle may belong to a terminal that has left. The result is then empty, and with
  // `take` the record is already gone.
  if (std::optional<SessionSnapshot> terminal = egress.registry().find_terminal_snapshot(target, handle)) {
    found.terminals.push_back(std::move(*terminal));
  }
  return found;
}

TransferReplyRoute find_transfer_reply_route(const UserEgress& egress, std::string_view target_key,
                                             std::string_view requester_nick,
                                             std::optional<std::string_view> text, bool take) {
  TransferReplyRoute found = find_recorded_reply_route(egress, target_key, requester_nick, text, take);
  // A remote route counts as found, so the fallback to all terminals here applies only when
  // neither kind of route came back.
  if (found.terminals.empty() && !found.remote) {
    found.terminals = egress.registry().snapshots_by_username(target_key);
  }
  return found;
}

std::vector<SessionSnapshot> select_reply_terminals(const UserEgress& egress,
                                                    std::string_view target_key,
                                                    std::uint8_t text_encoding,
                                                    const protocol::Frame& reply) {
  // Reads the registry anew on each call, so a fallback sees the terminals present at that moment.
  auto every_terminal = [&] { return egress.registry().snapshots_by_username(target_key); };
  const std::optional<RoutedField> routed = routed_field(reply.message_type);
  if (!routed) {
    return every_terminal();
  }
  const std::string_view payload = reply.payload.view();
  const protocol::TokenList fields = protocol::tokenize_payload(payload);
  if (fields.size() <= routed->index) {
    return every_terminal();
  }
  const bool utf8 = text_encoding == 1;
  // Field 0 names the other party. For the pending type the routed index is 0 as well, so `other`
  // and `chosen` hold the same text.
  const std::optional<std::string> other = protocol::decode_session_text(utf8, fields[0].in(payload));
  const std::optional<std::string> chosen =
      protocol::decode_session_text(utf8, fields[routed->index].in(payload));
  if (!other || !chosen) {
    return every_terminal();
  }
  switch (routed->by) {
  case RoutedField::By::SharedFile: {
    std::optional<SessionSnapshot> sharer = egress.registry().terminal_for_file(
        target_key, *chosen, reply.message_type == wire(MessageType::AlternateDownloadAck));
    // An unknown file yields an empty list: unlike the other cases, this one does not fall back to
    // every terminal.
    std::vector<SessionSnapshot> one;
    if (sharer) {
      one.push_back(std::move(*sharer));
    }
    return one;
  }
  case RoutedField::By::TransferRoute:
  case RoutedField::By::PendingRoute: {
    // A transfer answer uses up its record, while a pending route stays for further answers until
    // it expires or is forgotten.
    const bool by_transfer = routed->by == RoutedField::By::TransferRoute;
    TransferReplyRoute route = find_transfer_reply_route(
        egress, target_key, *other, by_transfer ? std::optional<std::string_view>(*chosen) : std::nullopt,
        by_transfer);
    // Also true when the record points to a link, because only terminals here can be returned.
    if (route.terminals.empty()) {
      return every_terminal();
    }
    return std::move(route.terminals);
  }
  }
  return every_terminal();
}

bool is_routed_transfer_reply(std::uint16_t type) noexcept {
  return routed_field(type).has_value();
}

} // namespace kestrum
