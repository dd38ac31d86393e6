#pragma once

// A logged-in client session on the server end of a loopback connection, its client end,
// and a fake registered session runtime that answers the session's events, for the tests
// of the routing after login and of the message handler chain.
//
// The fake runtime answers each event on its reply: by default a list of frame blocks
// whose first block is one 404 frame naming the kind (answer_of), a channel join or part
// the same way, the password check in `check_form`. A test may answer differently
// (`reply_with`, `stream_with`), leave kinds unanswered (`dropped`), hold every reply for later
// (`hold_replies`, then `release_held`), or stop taking events out of the queue
// (`pause`). With inline permits the session runs the events of the inline lane itself,
// answered by the same fake runtime in place.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/inline_event_lane.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_operations.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "session/open_nap_listener_context.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_routing.hpp"

namespace kestrum::testing {

inline protocol::Frame frame_of(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

// The fake runtime's answer to an event of this kind: one 404 frame naming the kind.
inline std::string answer_of(SessionEventKind kind) {
  return frame_bytes(404, "event " + std::to_string(static_cast<int>(kind)));
}

// A handler run to its end: the outcome it ended with in the call, or its awaitable's.
inline boost::asio::awaitable<SessionStep> awaited(HandlerRun run) {
  if (const SessionStep* ended = std::get_if<SessionStep>(&run)) {
    co_return *ended;
  }
  co_return co_await std::move(std::get<boost::asio::awaitable<SessionStep>>(run));
}

// The logged-in wait as the session driver makes it between frames: looks at the
// session's sources (look_logged_in) until one is due, waiting on the session's bell in
// between; the code of the look that ended it, or the answer of the due source's work.
inline boost::asio::awaitable<SessionStep> wait_logged_in(OpenNapSession& session) {
  for (;;) {
    LoggedInLook look = look_logged_in(session);
    if (look.work) {
      co_return co_await std::move(*look.work);
    }
    if (look.code != SessionStep::Pending) {
      co_return look.code;
    }
    session.io.release_idle_storage();
    co_await session.wake->bell()->wait();
  }
}

// What the fake runtime saw of one event.
struct SeenEvent {
  SessionEventKind kind = SessionEventKind::Noop;
  std::optional<SessionHandle> session;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  bool utf8 = false;
  std::optional<protocol::Frame> frame; // the carried frame, when the content is one
  std::string text;                     // the carried text, when the content is one
  bool carries_nothing = false;         // the content is empty
  std::optional<std::string> frame_note;
  std::vector<protocol::Frame> share_frames; // a share command's frames (frame: the first)
  bool share_batch_held = false;             // a share command carried a batch hold
  bool ran_inline = false; // run by the session itself on the inline lane
  bool ran_now = false;    // and ended in the call, by the lane's run_now
};

struct LoggedInSessionOptions {
  bool with_shutdown_watch = false; // without one the session never shuts down
  std::size_t event_capacity = 8;
  UserLevel level = UserLevel::User;
  // Permits of an inline lane whose runner is the fake runtime; 0: the session has no
  // inline lane and hands every event over.
  std::uint64_t inline_permits = 0;
  // The inline lane also ends events in the call (its run_now), those `ends_now` takes
  // (all without it); the others go on to its runner.
  bool run_now = false;
  // The time the client has to answer a holder-proof challenge.
  std::uint64_t proof_reply_timeout_secs = 30;
};

class LoggedInSession {
public:
  explicit LoggedInSession(LoggedInSessionOptions options = {})
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        client_(io_) {
    boost::asio::ip::tcp::socket server(io_);
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server);
    auto context =
        OpenNapListenerContext::create(8192, 16384, 16384, SettingsDuration::from_millis(60000));
    if (!context) {
      throw std::runtime_error("context");
    }
    SessionEventChannel channel =
        SessionEventChannel::create(io_.get_executor(), options.event_capacity);
    SessionStart start{
        .stream = std::make_unique<TcpSessionTransport>(std::move(server)),
        .context = std::move(*context),
        .services = {},
        .replay_bytes = std::nullopt,
        .xkp_flags = {},
        .login_deadline = std::nullopt,
        .peer_address = client_.local_endpoint(),
        .local_address = std::nullopt,
        .shutdown = options.with_shutdown_watch ? shutdown_ : nullptr,
        .session_events = std::move(channel.sender),
        .login_turn = {},
    };
    start.services.proof_reply_timeout_secs = options.proof_reply_timeout_secs;
    auto made = make_open_nap_session(start, io_.get_executor());
    if (!made) {
      throw std::runtime_error("session");
    }
    session_ = std::move(*made);
    if (options.inline_permits > 0) {
      lane_ = std::make_shared<const InlineEventLane>(InlineEventLane{
          .slot = HandlerSlot(options.inline_permits),
          .operations = std::make_shared<const FakeOperations>(*this, options.run_now)});
      session_->inline_events = lane_;
    }
    events_ = std::make_unique<SessionEventReceiver>(std::move(channel.receiver));
    bell_ = events_->bell();

    handle_.id.bytes[0] = 7;
    handle_.generation = 3;
    session_->set_phase(SessionPhase::LoggedIn);
    session_->accept_login(AcceptedLoginMark{true, handle_});
    SessionIdentity identity;
    identity.name = "alice";
    identity.level = options.level;
    session_->set_identity(std::move(identity));
    session_->logged_in_at = std::chrono::steady_clock::now() - std::chrono::hours(1);

    boost::asio::co_spawn(io_, serve_events(), [this](std::exception_ptr) { served_ = true; });
  }

  LoggedInSession(const LoggedInSession&) = delete;
  LoggedInSession& operator=(const LoggedInSession&) = delete;

  // Runs the context until the fake runtime has seen the stop and ended (two seconds at
  // most); what is still pending then (the session's own waits) ends with the context.
  ~LoggedInSession() {
    stopping_ = true;
    bell_->ring();
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!served_ && io_.run_one_until(deadline) > 0) {
    }
  }

  // Runs `make()` to its end on the session's context and returns its result.
  template <class MakeCoro>
  auto run(MakeCoro make) {
    using R = typename decltype(make())::value_type;
    std::optional<R> result;
    run_step(detail::keep_result(make(), &result));
    return std::move(*result);
  }

  // Runs `step` to its end on the session's context (ten seconds at most) and rethrows
  // what it threw. Every run() spawns through it, so the spawn is compiled once per unit
  // instead of once per step.
  void run_step(boost::asio::awaitable<void> step) {
    bool ended = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(step), [&](std::exception_ptr error) {
      failure = error;
      ended = true;
      io_.stop();
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (!ended) {
      throw std::runtime_error("the step did not end");
    }
  }

  // Runs the session's context for a moment (for steps driven alongside another context).
  void run_for(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }

  // The routing after login for one frame, to its end.
  SessionStep route(protocol::Frame frame, bool passed_on = false,
                    std::optional<std::string> note = std::nullopt) {
    FrameContext context{std::move(frame), false, passed_on, std::move(note)};
    return run([&] { return awaited(route_logged_in_frame(*session_, context)); });
  }

  // What the client received until the connection stayed quiet for a moment.
  std::string received() {
    std::string out;
    for (;;) {
      pollfd waiting{client_.native_handle(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) {
        return out;
      }
      char buffer[4096];
      boost::system::error_code error;
      const std::size_t n = client_.read_some(boost::asio::buffer(buffer), error);
      if (error || n == 0) {
        return out;
      }
      out.append(buffer, n);
    }
  }

  void client_sends(const std::string& bytes) {
    boost::asio::write(client_, boost::asio::buffer(bytes));
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) {
        out.push_back(line);
      }
    }
    return out;
  }
  const std::vector<std::string>& lines() const { return lines_; }

  // The fake runtime takes no more events until resumed.
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    bell_->ring();
  }
  // Closes the event queue: the runtime is gone.
  void close_events() {
    stopping_ = true;
    events_.reset();
  }
  // Sends every held reply with its default answer.
  void release_held() {
    std::vector<SessionEvent> held = std::move(held_);
    held_.clear();
    for (SessionEvent& event : held) {
      send_answer(event);
    }
  }

  OpenNapSession& session() { return *session_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  boost::asio::ip::tcp::socket& client() { return client_; }
  ShutdownWatch& shutdown() { return *shutdown_; }
  const SessionHandle& handle() const { return handle_; }
  // The inline lane; null without inline permits.
  const std::shared_ptr<const InlineEventLane>& inline_lane() const { return lane_; }
  std::vector<SeenEvent>& seen() { return seen_; }
  std::vector<SessionEventKind> seen_kinds() const {
    std::vector<SessionEventKind> kinds;
    for (const SeenEvent& event : seen_) {
      kinds.push_back(event.kind);
    }
    return kinds;
  }

  // How the runtime answers: frame lists by default (answer_of the kind); kinds listed
  // in `dropped` get no answer (the reply is dropped); the password check answers in
  // `check_form`; `reply_with`, when set, gives the blocks of a frame-list answer.
  std::vector<SessionEventKind> dropped;
  LoginPhaseReply::Form check_form = LoginPhaseReply::Form::LoggedInFrames;
  std::function<SessionReplyBlocks(const SessionEvent&)> reply_with;
  // A frame-stream answer (the ignore list); without it the stream holds the frames of
  // the frame-list answer and has ended.
  std::function<FrameStreamReply(const SessionEvent&)> stream_with;
  bool hold_replies = false;
  // With LoggedInSessionOptions::run_now: whether the lane's run_now ends this event.
  std::function<bool(const SessionEvent&)> ends_now;
  // Called with each event's kind before it is answered.
  std::function<void(SessionEventKind)> on_event;

private:
  boost::asio::awaitable<void> serve_events() {
    const std::shared_ptr<WakeBell> bell = bell_;
    while (!stopping_) {
      while (!paused_ && !stopping_) {
        std::optional<SessionEvent> event = events_->try_take();
        if (!event) {
          break;
        }
        answer(std::move(*event));
      }
      co_await bell->wait();
    }
  }

  // The lane's operations: the fake runtime answers each event in place; with `run_now`
  // it ends those `ends_now` takes in the call.
  class FakeOperations final : public SessionEventOperations {
  public:
    FakeOperations(LoggedInSession& session, bool run_now) : session_(session), run_now_(run_now) {}

    boost::asio::awaitable<EventCompletion> run(SessionEvent&& event,
                                                HandlerSlotScope* /*slot*/) const override {
      return answer_inline(session_, std::move(event));
    }
    std::optional<EventCompletion> run_now(SessionEvent& event) const override {
      if (!run_now_ || (session_.ends_now && !session_.ends_now(event))) {
        return std::nullopt;
      }
      session_.answer(std::move(event), true);
      session_.seen_.back().ran_now = true;
      return EventCompletion::Completed;
    }

  private:
    static boost::asio::awaitable<EventCompletion> answer_inline(LoggedInSession& session,
                                                                 SessionEvent event) {
      session.answer(std::move(event), true);
      co_return EventCompletion::Completed;
    }

    LoggedInSession& session_;
    bool run_now_;
  };

  void answer(SessionEvent event, bool ran_inline = false) {
    SeenEvent seen{event.kind(), event.session, event.peer, event.utf8, std::nullopt, {}, false,
                   std::nullopt, {}, false, ran_inline};
    if (const protocol::Frame* carried = event_frame(event)) {
      seen.frame = *carried;
    }
    if (const auto* share = std::get_if<ShareCommandContent>(&event.content)) {
      seen.share_frames = share->frames;
      if (!share->frames.empty()) {
        seen.frame = share->frames.front();
      }
      seen.share_batch_held = share->batch_hold != nullptr;
    }
    if (const auto* text = std::get_if<TextEventContent>(&event.content)) {
      seen.text = text->text;
    }
    seen.carries_nothing = std::holds_alternative<std::monostate>(event.content);
    seen.frame_note = event.frame_note;
    seen_.push_back(seen);
    if (on_event) {
      on_event(event.kind());
    }
    if (std::find(dropped.begin(), dropped.end(), event.kind()) != dropped.end()) {
      return;
    }
    if (hold_replies) {
      held_.push_back(std::move(event));
      return;
    }
    send_answer(event);
  }

  void send_answer(SessionEvent& event) {
    SessionReplyBlocks blocks =
        reply_with ? reply_with(event)
                   : SessionReplyBlocks{protocol::SharedBytes::copy_of(answer_of(event.kind())),
                                        protocol::SharedBytes{}};
    if (std::holds_alternative<OneShotSender<SessionReplyBlocks>>(event.reply) ||
        std::holds_alternative<SessionReplySlot>(event.reply)) {
      send_reply_frames(event, std::move(blocks));
    } else if (auto* check = std::get_if<OneShotSender<LoginPhaseReply>>(&event.reply)) {
      (void)check->send(LoginPhaseReply{check_form, answer_of(event.kind())});
    } else if (auto* membership =
                   std::get_if<OneShotSender<ChannelMembershipReply>>(&event.reply)) {
      (void)membership->send(
          ChannelMembershipReply{std::move(blocks), DeferredRelease{}});
    } else if (auto* stream = std::get_if<OneShotSender<FrameStreamReply>>(&event.reply)) {
      std::erase_if(blocks, [](const protocol::SharedBytes& block) { return block.empty(); });
      (void)stream->send(stream_with ? stream_with(event)
                                     : FrameStreamReply(FrameStream::finished(
                                           io_.get_executor(), std::move(blocks))));
    }
  }

  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket client_;
  std::shared_ptr<ShutdownWatch> shutdown_ = make_shutdown_watch();
  std::unique_ptr<OpenNapSession> session_;
  std::unique_ptr<SessionEventReceiver> events_;
  std::shared_ptr<WakeBell> bell_;
  SessionHandle handle_;
  std::vector<SeenEvent> seen_;
  std::vector<SessionEvent> held_;
  std::shared_ptr<const InlineEventLane> lane_;
  bool paused_ = false;
  bool stopping_ = false;
  bool served_ = false; // serve_events has ended
};

} // namespace kestrum::testing
