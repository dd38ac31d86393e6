/*
 * Serves the web console's HTTP routes by running events as the server's console user. A request
 * passes the administrator check, then body or query reading, then the value checks, and only then
 * reaches the ConsoleSessionHolder that the handlers share. Join, part, speak and private message
 * go through run_console_event, which also routes the reply to the console; whois and browse begin
 * with start_lookup and read their frames directly. The channel stream stays open, alternating
 * between feed events and keep-alives.
 */
#include "admin/console/console_routes.hpp"

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/console/console_reply_readers.hpp"
#include "admin/console/console_request_checks.hpp"
#include "async/race.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::MembershipBody;
using admin_api::PrivateMessageBody;
using admin_api::SpeakBody;
using admin_api::TargetBody;
using ConsoleHolderRef = std::shared_ptr<ConsoleSessionHolder>;

// Gives a complete JSON value, either null or a quoted and escaped string, so callers can append
// it straight after a key.
std::string optional_json_text(const std::optional<std::string>& text) {
  if (!text) {
    return "null";
  }
  std::string out;
  append_json_string(out, *text);
  return out;
}

AdminResponse channel_rejected() {
  return AdminResponse::json(409, R"({"error":"console_channel_rejected","ok":false})");
}

// The console, the verdict on the reply to one of its events, and whether the delivery
// dropped a copy of its text.
struct ConsoleSent {
  ConsoleIdentity console;
  ConsoleReplyVerdict verdict;
  bool dropped = false;
};

// Runs one event of `kind` for `to` (a channel or a user), with `text` after a space where
// there is one, both in the console's encoding; the reply's frames go to the console under
// `reply_label` before the other members hear of the event. A 503 without a live console or
// without an answer.
asio::awaitable<std::expected<ConsoleSent, AdminResponse>>
run_console_event(ConsoleHolderRef holder, ConsoleEventKind kind, std::string to,
                  std::optional<std::string> text, std::string reply_label) {
  // The identity is taken before the event runs and kept through it, so the payload is encoded,
  // the reply decoded and the sender named from the same snapshot.
  std::optional<ConsoleIdentity> console = holder ? holder->identity() : std::nullopt;
  if (!console) {
    co_return std::unexpected(AdminResponse::empty(503));
  }
  // Channel "lobby" with text "hello" gives "lobby hello"; without text the payload is just
  // "lobby". The first space ends the name, which is one reason the request checks refuse a space
  // inside it.
  std::string payload = protocol::encode_session_text(console->utf8, to);
  if (text) {
    payload.push_back(' ');
    payload += protocol::encode_session_text(console->utf8, *text);
  }
  std::optional<ConsoleEventAnswer> answer = co_await holder->run_event(kind, std::move(payload));
  if (!answer) {
    co_return std::unexpected(AdminResponse::empty(503));
  }
  // The verdict has to be formed first, because the next step moves the frames away.
  ConsoleReplyVerdict verdict = examine_console_reply(answer->frames, console->utf8);
  holder->route_reply(std::move(answer->frames), reply_label);
  answer->notifications.release();
  co_return ConsoleSent{std::move(*console), std::move(verdict), answer->dropped};
}

// Join and part differ only in the event kind, the label of the routed reply and what counts as
// success.
asio::awaitable<AdminResponse> change_console_membership(ConsoleHolderRef holder, AdminRequest request,
                                                         ConsoleEventKind kind) {
  auto body = request_document<MembershipBody>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (!is_valid_console_channel_name(body->channel)) {
    co_return AdminResponse::empty(400);
  }
  auto sent = co_await run_console_event(holder, kind, std::move(body->channel), std::nullopt,
                                         kind == ConsoleEventKind::Join ? "join" : "part");
  if (!sent) {
    co_return std::move(sent.error());
  }
  const ConsoleReplyVerdict& verdict = sent->verdict;
  // A join that brings neither an error nor an acknowledgement is refused, while a part with the
  // same reply is accepted. An error refuses both, even next to an acknowledgement.
  const bool accepted =
      !verdict.error_seen && (kind != ConsoleEventKind::Join || verdict.acknowledged);
  co_return accepted ? AdminResponse::json(200, R"({"ok":true})") : channel_rejected();
}

asio::awaitable<AdminResponse> speak_console_channel(ConsoleHolderRef holder, AdminRequest request) {
  auto body = request_document<SpeakBody>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (!is_valid_console_channel_name(body->channel) || !is_valid_console_speech(body->text)) {
    co_return AdminResponse::empty(400);
  }
  // Speech the channel drops without a word: the console cannot send it either.
  if (holder && holder->drops_channel_text(body->text)) {
    co_return AdminResponse::empty(400);
  }
  auto sent = co_await run_console_event(holder, ConsoleEventKind::Speak, std::move(body->channel),
                                         std::move(body->text), "speak");
  if (!sent) {
    co_return std::move(sent.error());
  }
  const ConsoleReplyVerdict& verdict = sent->verdict;
  // A line some member did not get is no line said: the page is told, as of a refusal.
  if (!verdict.error_seen && sent->dropped) {
    co_return AdminResponse::json(
        409, R"({"error":"console_speech_undelivered","message":null,"ok":false})");
  }
  // A refusal by the server is still a 200 here; the page tells the outcomes apart by "ok". An
  // error whose text did not decode gives a null message with "ok" false.
  std::string out = "{\"message\":";
  out += optional_json_text(verdict.error_text);
  out += verdict.error_seen ? ",\"ok\":false}" : ",\"ok\":true}";
  co_return AdminResponse::json(200, std::move(out));
}

asio::awaitable<AdminResponse> send_console_private_message(ConsoleHolderRef holder, AdminRequest request) {
  auto body = request_document<PrivateMessageBody>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (!is_valid_console_target(body->target) || !is_valid_console_message(body->text)) {
    co_return AdminResponse::empty(400);
  }
  // The server drops such a text without a word to its sender: the console cannot send it.
  if (holder && holder->drops_private_text(body->text)) {
    co_return AdminResponse::empty(400);
  }
  // Nor does it tell the sender when the recipient refuses private messages: the text
  // is fine, the recipient will not have it, so the refusal is the recipient's.
  if (holder && holder->refuses_private_messages(body->target)) {
    co_return AdminResponse::json(409, R"({"error":"console_im_rejected","message":null,"ok":false})");
  }
  auto sent = co_await run_console_event(holder, ConsoleEventKind::PrivateMessage,
                                         std::move(body->target), std::move(body->text), "im");
  if (!sent) {
    co_return std::move(sent.error());
  }
  const ConsoleReplyVerdict& verdict = sent->verdict;
  // Checked before the dropped flag: when both are set, the answer is the rejection with the
  // server's own text.
  if (verdict.error_seen) {
    std::string out = R"({"error":"console_im_rejected","message":)";
    out += optional_json_text(verdict.error_text);
    out += ",\"ok\":false}";
    co_return AdminResponse::json(409, std::move(out));
  }
  // The recipient is online, but no copy reached it: not sent, though nothing refused it.
  if (sent->dropped) {
    co_return AdminResponse::json(409,
                                  R"({"error":"console_im_undelivered","message":null,"ok":false})");
  }
  std::string out = R"({"ok":true,"sender":)";
  // The name comes from the identity snapshot and is escaped as JSON, since it is not a fixed
  // text.
  append_json_string(out, sent->console.name);
  out += '}';
  co_return AdminResponse::json(200, std::move(out));
}

AdminResponse list_console_channels(const ConsoleHolderRef& holder) {
  admin_api::ConsoleChannelsDocument document;
  if (holder) {
    document.channels = holder->channels();
  }
  return AdminResponse::json(200, json_to_text(document));
}

AdminResponse list_console_channel_members(const ConsoleHolderRef& holder, const AdminRequest& request) {
  auto query = admin_api::read_query_string<MembershipBody>(request.query);
  if (!query) {
    return AdminResponse::refusal(query.error());
  }
  if (!is_valid_console_channel_name(query->channel)) {
    return AdminResponse::empty(400);
  }
  // An absent holder and a channel the holder gives no members for end in the same 404.
  std::optional<std::vector<MemberLine>> members =
      holder ? holder->members(query->channel) : std::nullopt;
  if (!members) {
    return AdminResponse::error(404, "console_channel_not_found");
  }
  admin_api::ConsoleMembersDocument document;
  // The name is moved only now, after the lookup has used it, and goes back as the request gave
  // it.
  document.channel = std::move(query->channel);
  document.members.reserve(members->size());
  for (MemberLine& member : *members) {
    document.members.push_back({std::move(member.shown_name), member.shared_files, member.link_type});
  }
  return AdminResponse::json(200, json_to_text(document));
}

// The console and the target in its encoding, or the answer that ends the request.
struct LookupStart {
  ConsoleIdentity console;
  std::string target;
};

// Common start of whois and browse; `Body` must have a `target` member. Body and name are checked
// before the console is asked for, so a bad name gets 400 even when no session is live. The
// encoding step comes last because it depends on the console's identity.
template <class Body>
std::expected<LookupStart, AdminResponse> start_lookup(const ConsoleHolderRef& holder,
                                                       const AdminRequest& request) {
  auto body = request_document<Body>(request);
  if (!body) {
    return std::unexpected(std::move(body.error()));
  }
  if (!is_valid_console_target(body->target)) {
    return std::unexpected(AdminResponse::empty(400));
  }
  std::optional<ConsoleIdentity> console = holder ? holder->identity() : std::nullopt;
  if (!console) {
    return std::unexpected(AdminResponse::empty(503));
  }
  // The strict form can fail, and that failure becomes a 400. The lookup thus runs for the exact
  // name asked for or not at all.
  auto target = protocol::encode_session_text_strict(console->utf8, body->target);
  if (!target) {
    return std::unexpected(AdminResponse::empty(400));
  }
  return LookupStart{std::move(*console), std::move(*target)};
}

asio::awaitable<AdminResponse> whois_from_console(ConsoleHolderRef holder, AdminRequest request) {
  auto start = start_lookup<TargetBody>(holder, request);
  if (!start) {
    co_return std::move(start.error());
  }
  const bool utf8 = start->console.utf8;
  // The holder needs no null check here, because start_lookup succeeds only when a holder gave an
  // identity.
  std::optional<ConsoleEventAnswer> answer =
      co_await holder->run_event(ConsoleEventKind::Whois, std::move(start->target));
  if (!answer) {
    co_return AdminResponse::empty(503);
  }
  // A whois document that parses wins even if an error came with it. The frames are searched for
  // an error text only when there is no document.
  std::optional<admin_api::WhoisDocument> document = first_whois_reply(answer->frames, utf8);
  if (!document) {
    std::string out = R"({"error":"whois_not_found","message":)";
    out += optional_json_text(examine_console_reply(answer->frames, utf8).error_text);
    out += '}';
    co_return AdminResponse::json(404, std::move(out));
  }
  if (document->online) {
    // Looked up by the name in the reply, not the one typed in the request. One terminal adds no
    // list; two or more do.
    std::vector<admin_api::WhoisTerminalRow> terminals = holder->terminals(document->name);
    if (terminals.size() >= 2) {
      document->terminals = std::move(terminals);
    }
  }
  co_return AdminResponse::json(200, json_to_text(*document));
}

asio::awaitable<AdminResponse> browse_from_console(ConsoleHolderRef holder, AdminRequest request,
                                                   std::chrono::milliseconds limit) {
  using namespace kestrum::race_operators;
  auto start = start_lookup<TargetBody>(holder, request);
  if (!start) {
    co_return std::move(start.error());
  }
  std::optional<FrameStreamReceiver> results = co_await holder->browse(std::move(start->target));
  if (!results) {
    co_return AdminResponse::empty(503);
  }
  // One limit for the whole browse, however many frames come.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // Armed once, after browse() has handed over the receiver, and not again inside the loop. With
  // the default 30 s, a frame arriving at 29 s leaves 1 s for the rest.
  deadline.expires_after(limit);
  ConsoleBrowseCollector collector(start->console.utf8);
  for (;;) {
    // The result's index tells who finished first: 0 is the next frame or the end of the stream, 1
    // the timer.
    auto next = co_await (results->next() || deadline.async_wait(asio::use_awaitable));
    if (next.index() == 1) {
      break; // the time limit: what came so far, not complete
    }
    std::optional<protocol::SharedBytes>& frame = std::get<0>(next);
    // The end of the stream counts as complete, unlike the time limit above, which leaves the
    // document's flag untouched.
    if (!frame) {
      collector.finish();
      break;
    }
    if (collector.take(frame->view())) {
      break;
    }
  }
  // Answered with 200 however the loop ended; the page has to read the document's own fields to
  // tell a cut browse from a full one.
  co_return AdminResponse::json(200, json_to_text(collector.document()));
}

// Owns its share of the holder, but only refers to `sink`, which must therefore outlive the
// coroutine. It ends when there is no subscription, when the feed closes or when a write fails.
asio::awaitable<void> stream_console_channel_body(ConsoleHolderRef holder, AdminChunkSink& sink,
                                                  std::chrono::milliseconds keep_alive) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  // The bell is handed to the subscription and also awaited below, which lets a new event cut the
  // idle wait short.
  const auto bell = std::make_shared<WakeBell>(executor);
  std::optional<ConsoleChannelReceiver> receiver = holder ? holder->subscribe(bell) : std::nullopt;
  if (!receiver) {
    co_return;
  }
  asio::steady_timer timer(executor);
  auto next_beat = std::chrono::steady_clock::now() + keep_alive;
  for (;;) {
    // Tried at the start of each pass, so events already waiting are written before a keep-alive
    // is considered. Events do not move next_beat, so the beat keeps its own schedule.
    BroadcastReceived<ConsoleChannelEvent> received = receiver->try_recv();
    using Received = BroadcastReceived<ConsoleChannelEvent>::Kind;
    std::string text;
    if (received.kind == Received::Closed) {
      co_return;
    }
    if (received.kind == Received::Value) {
      text = console_channel_stream_event(*received.value);
    } else if (received.kind == Received::Empty) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next_beat) {
        // It does not matter whether the timer or the bell ended the wait: the loop goes back to
        // the receiver and decides afresh.
        timer.expires_at(next_beat);
        (void)co_await (timer.async_wait(asio::use_awaitable) || bell->wait());
        continue;
      }
      // A reader that stalled gets one keep-alive, not the ones it missed.
      while (next_beat <= now) {
        next_beat += keep_alive;
      }
      // A line that starts with a colon is a comment in server-sent events: it keeps the
      // connection busy without raising an event on the page.
      text = ": keep-alive\n\n";
    }
    // Lagged: the lost events are not reported; the oldest kept one comes next.
    if (!text.empty() && !co_await sink.write(text)) {
      co_return;
    }
  }
}

AdminResponse stream_console_channel(ConsoleHolderRef holder, std::chrono::milliseconds keep_alive) {
  AdminResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  // This lambda is not itself a coroutine. It copies the holder into the body coroutine's
  // parameter, so the running stream keeps the session holder alive by itself.
  response.stream = [holder = std::move(holder), keep_alive](AdminChunkSink& sink) {
    return stream_console_channel_body(holder, sink, keep_alive);
  };
  return response;
}

// Wraps a console handler in the administrator check every console route starts with.
AdminHandler console_route(std::function<asio::awaitable<AdminResponse>(AdminRequest)> handler) {
  // The returned lambda is a coroutine that reads `handler` from its closure, so the stored
  // handler must outlive the requests it is serving.
  return [handler = std::move(handler)](AdminRequest request) -> asio::awaitable<AdminResponse> {
    // Comes before the handler sees the request, so a caller without an administrator learns
    // nothing about whether the body was valid or a session is live.
    if (!authenticated_admin_from_request(request)) {
      co_return admin_missing_administrator();
    }
    co_return co_await handler(std::move(request));
  };
}

} // namespace

// The blank line at the end is what makes the client dispatch the event, and retry gives its
// reconnection delay in milliseconds. The JSON must stay on one line, because a raw line break
// would end the data field early.
std::string console_channel_stream_event(const ConsoleChannelEvent& event) {
  std::string out = "event: channel_message\nretry: 2000\ndata: ";
  out += console_channel_event_json(event);
  out += "\n\n";
  return out;
}

// Each route's closure takes its own copy of the shared pointer, so the holder lives at least as
// long as the router's handlers. The options are copied too, and later changes by the caller have
// no effect.
AdminRouter console_router(std::shared_ptr<ConsoleSessionHolder> holder, ConsoleRouteOptions options) {
  AdminRouter router;
  const ConsoleHolderRef h = std::move(holder);
  router.route("GET", "/api/v1/console/channel/stream",
               console_route([h, options](AdminRequest) -> asio::awaitable<AdminResponse> {
                 co_return stream_console_channel(h, options.keep_alive);
               }));
  router.route("POST", "/api/v1/console/channel/join", console_route([h](AdminRequest request) {
                 return change_console_membership(h, std::move(request), ConsoleEventKind::Join);
               }));
  router.route("POST", "/api/v1/console/channel/part", console_route([h](AdminRequest request) {
                 return change_console_membership(h, std::move(request), ConsoleEventKind::Part);
               }));
  router.route("POST", "/api/v1/console/channel/speak", console_route([h](AdminRequest request) {
                 return speak_console_channel(h, std::move(request));
               }));
  router.route("GET", "/api/v1/console/channel/channels",
               console_route([h](AdminRequest) -> asio::awaitable<AdminResponse> {
                 co_return list_console_channels(h);
               }));
  router.route("GET", "/api/v1/console/channel/members",
               console_route([h](AdminRequest request) -> asio::awaitable<AdminResponse> {
                 co_return list_console_channel_members(h, request);
               }));
  router.route("POST", "/api/v1/console/im", console_route([h](AdminRequest request) {
                 return send_console_private_message(h, std::move(request));
               }));
  router.route("POST", "/api/v1/console/whois", console_route([h](AdminRequest request) {
                 return whois_from_console(h, std::move(request));
               }));
  router.route("POST", "/api/v1/console/browse", console_route([h, options](AdminRequest request) {
                 return browse_from_console(h, std::move(request), options.browse_limit);
               }));
  return router;
}

} // namespace kestrum
