#pragma once

// GuildTransferBridge: the transfer requests and answers that cross the guild, on the
// side of this server. A guild peer hands over a download request of one of its users
// for a user here (or behind one of this server's links), or the answer of one of its
// users to a request a user here made; the bridge delivers the client messages.
//
// Request half (`deliver_guild_transfer_request`): the result is a status and a reason
// code, 0 delivered, 1 an internal failure, 2 refused with the reason:
//   2  the uploader ignores the downloader
//   3  the uploader's login consent is pending or banned
//   7  a name cannot be written in the uploader's (or its link's) encoding
//   11 the request lacks the downloader's name the road needs
//   15 the downloader is over the transfer-request limit towards this server's users
//   16 both users are firewalled (a push request)
// For an uploader here (its terminal chosen by the file and the push flag): consent,
// the downloader's name, the limit (a plain request, counted unless the uploader has the
// downloader on a hotlist), the ignore list, the firewall rule, the encoding; then a 607
// "<downloader> \"<file>\" <speed>" or, for a push, a 501 "<downloader> <ip> <port>
// \"<file>\" <checksum> <speed>" (the uploader's answer finds the guild user by its
// name). A delivery that is not Local writes
// "KESTRUM_P2P_DELIVERY_DEGRADED error_id=guild-request-delivery-failed outcome=<name>"
// (status 1). For an uploader behind a link: the downloader's link name, the limit
// (always counted), then a 203 "<downloader's link name> <uploader> \"<file>\"" over the
// link (status 1 when it was not sent). A push to an uploader behind a link is not
// presented (the firewall rule first): "KESTRUM_P2P_DELIVERY_DEGRADED
// error_id=guild-push-presentation", status 1. Nobody of the name: status 1.
//
// The limit: the live transfer-request limit's window and block, applied per pair
// (the downloader's peer, the downloader's announced nick); any verdict but "allowed"
// refuses with 15.
//
// Answer half (`deliver_guild_transfer_answer`): the downloader's return route of
// (uploader, file) is taken; its terminals here, else the downloader behind its link
// (the recorded one, else the directory's), else nothing happens. Each target gets, with
// the uploader under its visible name here and its link name behind a link:
//   Accepted      204 "<uploader> <ip> <port> \"<file>\" <checksum> <speed>"
//   AcceptFailed  609 "<uploader> \"<file>\""
//   GetError      206 "<uploader> \"<file>\""
//   Refused       609, then for a terminal here whose error notices are on a 404: code 2
//                 "user <uploader> is not online", 16 text 212, any other text 214
// A target that cannot be written the names writes "error_id=guild-answer-unrepresentable";
// a delivery neither Local nor Linked "error_id=guild-answer-delivery-failed outcome=".
// An accepted answer that reached a target records `transfer.accepted` (guild_local).
//
// Thread-safe; no lock is held across an await.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_sender_view.hpp"

namespace kestrum {

// Where a transfer's peer waits and what it offers: the downloader of a push request,
// the uploader of an accepted request.
struct GuildTransferAddress {
  std::string checksum;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint8_t speed = 0;
};

struct GuildTransferRequest {
  // The downloader as the guild presents it: its peer's key, its peer's name, its nick
  // as announced and its qualified name. The first and the third key the limit.
  std::array<std::string, 4> presentation;
  std::optional<std::string> requester_nick;      // as users here know it
  std::optional<std::string> requester_link_nick; // as links know it
  std::uint8_t requester_speed = 0;
  std::string uploader_nick;
  std::string filename;
  std::optional<GuildTransferAddress> push; // the downloader's address
};

struct GuildTransferResult {
  std::uint8_t status = 0;
  std::uint8_t reason = 0;

  friend bool operator==(const GuildTransferResult&, const GuildTransferResult&) = default;
};

enum class GuildTransferAnswerKind : std::uint8_t { Accepted, AcceptFailed, GetError, Refused };

// Accepted: the address part is the uploader's.
struct GuildTransferAnswer : GuildTransferAddress {
  std::string downloader_nick;
  std::string uploader_nick;      // as users here know it
  std::string uploader_link_nick; // as links know it
  std::string filename;
  GuildTransferAnswerKind kind = GuildTransferAnswerKind::Accepted;
  std::uint8_t refusal = 0; // Refused: the reason code
};

// The two halves as the guild reaches them.
class GuildTransferProvider {
public:
  virtual ~GuildTransferProvider() = default;
  [[nodiscard]] virtual boost::asio::awaitable<GuildTransferResult>
  deliver_guild_transfer_request(GuildTransferRequest request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> deliver_guild_transfer_answer(GuildTransferAnswer answer) = 0;
};

class GuildTransferBridge final : public GuildTransferProvider {
public:
  // Over the transfer relay of the session runtime: its delivery service, transfer
  // context (consent gate, limiter, operation events) and protocol language.
  explicit GuildTransferBridge(TransferRelay relay) : relay_(std::move(relay)) {}

  [[nodiscard]] boost::asio::awaitable<GuildTransferResult>
  deliver_guild_transfer_request(GuildTransferRequest request) override;
  [[nodiscard]] boost::asio::awaitable<void> deliver_guild_transfer_answer(GuildTransferAnswer answer) override;

private:
  TransferRelay relay_;
};

} // namespace kestrum
