#pragma once

// The chat-flood step of one channel line, before the line goes on: the sender's flood
// state in the session registry takes the line under the live flood settings
// (SessionRegistry::check_flood, keyed by the channel), and the answer says whether the
// line may go on.
//
//   not flooding     the line goes on
//   still muzzled    refused; the sender gets "You are muzzled" as a 404 unless it asked
//                    for silence (error messages off), or when it cannot be framed
//   newly muzzled    refused without a reply; the operators who take flood notices
//                    (Moderator and above without the FLOOD bit, 0x10000) get "{username}
//                    was muzzled by server {server_alias} for flooding in channel
//                    {channel}" (NoticeKind::Flood, the channel as its field; a failed
//                    delivery writes "KESTRUM_CHAT_FLOOD_DEGRADED"), the linked servers'
//                    operators get the same notice (broadcast_flooder_to_links) and the
//                    linked servers are asked to resynchronise the user, whose record
//                    now shows the muzzle
//
// A muzzle that has run out by this line also has the user resynchronised with the
// linked servers, so their record drops the muzzle. Neither relay is reported to the
// user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// The line the step looks at.
struct ChatFloodLine {
  SessionHandle session;
  std::string user_name;
  std::string channel_key;  // the flood state's key: one history per channel
  std::string channel_name; // as the operators' notice shows it
  std::string text;
  bool silent = false; // no reply to the sender unless the line came through a route
  std::optional<NoticeTarget> route{}; // the channel a word or raw frame was typed in
  bool utf8 = false;   // the sender's code page
};

struct ChatFloodResult {
  enum class Kind : std::uint8_t { GoesOn, Muzzled, NewlyMuzzled };
  Kind kind = Kind::GoesOn;
  std::vector<protocol::SharedBytes> reply; // the sender's frames when refused
};

// "You are muzzled" in the session's code page: a notice on `route` when there is one,
// else one 404 (none when `quiet`); empty when it cannot be framed.
[[nodiscard]] std::vector<protocol::SharedBytes>
muzzled_reply(const SessionRuntime& runtime, bool quiet, const std::optional<NoticeTarget>& route,
              bool utf8);

// `runtime` is read before the first suspension and must outlive the step.
[[nodiscard]] boost::asio::awaitable<ChatFloodResult> handle_chat_flood(const SessionRuntime& runtime,
                                                                        ChatFloodLine line);

} // namespace kestrum
