#pragma once

// The web console's routes, behind the administration authentication. Every one answers
// 401 with an empty body when the request carries no authenticated administrator, and
// works as the server's console user through the ConsoleSessionHolder; nothing here is
// audited (the console's own messages are what the network sees).
//
//   GET  /api/v1/console/channel/stream    server-sent events: "channel_message" (retry
//                                          2000, the event document) for each event of
//                                          the console channel feed from now on, and
//                                          ": keep-alive" every 15 s while idle (the
//                                          first 15 s after opening). A reader that
//                                          falls behind loses events silently; the
//                                          stream ends when the feed ends or the
//                                          client goes.
//   POST /api/v1/console/channel/join      {channel}: 200 {"ok":true} when the server
//                                          acknowledged (405) without error (404), else
//                                          409 {"error":"console_channel_rejected","ok":false}
//   POST /api/v1/console/channel/part      {channel}: the same, but only an error refuses
//   POST /api/v1/console/channel/speak     {channel,text}: 200 {"message":null,"ok":true},
//                                          or {"message":<404 text|null>,"ok":false};
//                                          409 {"error":"console_speech_undelivered",
//                                          "message":null,"ok":false} when a member's
//                                          copy was dropped (an outbox that refused
//                                          it, a line too long to send)
//   GET  /api/v1/console/channel/channels  {"channels":[...]}
//   GET  /api/v1/console/channel/members   ?channel=: {"channel":<as given>,"members":[...]},
//                                          404 {"error":"console_channel_not_found"}
//   POST /api/v1/console/im                {target,text}: 200 {"ok":true,"sender":<console>},
//                                          409 {"error":"console_im_rejected","message":..,"ok":false};
//                                          409 {"error":"console_im_undelivered",
//                                          "message":null,"ok":false} when the recipient
//                                          is online and no copy reached it (an outbox
//                                          that refused it, a frame too long to send)
//   POST /api/v1/console/whois             {target}: 200 the whois document (terminals
//                                          only for two or more), 404
//                                          {"error":"whois_not_found","message":..}
//   POST /api/v1/console/browse            {target}: 200 {"complete","files","message"},
//                                          at most 20000 files, at most 30 s; a browse
//                                          cut by the time limit is not complete
//
// Request documents are read by the standard body and query readers (415, 400, 422 as
// plain text). Refused names and texts (console_request_checks.hpp), a private message
// the server would drop without a word (ConsoleSessionHolder::drops_private_text: over
// the private-message limit, rich text while that is off), speech the channel would
// drop so (ConsoleSessionHolder::drops_channel_text: rich text while that is off), and a
// whois or browse target
// the console's encoding cannot carry: 400, empty body; nothing is sent. A private
// message to a recipient who refuses private messages (the MSG user mode), which the
// server would drop without a word too: 409 {"error":"console_im_rejected",
// "message":null,"ok":false}; nothing is sent. No live console
// session, a runtime failure or an event without an answer: 503, empty body. The
// frames of join, part, speak and private message go on to the console's outbox
// (labels "join", "part", "speak", "im"), so they show on its stream; whois and browse
// answers do not.

#include <chrono>
#include <memory>

#include "admin/admin_router.hpp"
#include "admin/console/console_session_holder.hpp"

namespace kestrum {

struct ConsoleRouteOptions {
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  std::chrono::milliseconds browse_limit{std::chrono::seconds(30)};
};

// The stream's "channel_message" event of one console channel event.
[[nodiscard]] std::string console_channel_stream_event(const ConsoleChannelEvent& event);

// `holder` null: every route but the 401 answers 503.
[[nodiscard]] AdminRouter console_router(std::shared_ptr<ConsoleSessionHolder> holder,
                                         ConsoleRouteOptions options = {});

} // namespace kestrum
