/*
 * Runs a session's login phase over a loopback connection and checks how it ends and which frame
 * types the client gets back. In each test the harness makes the session, the client's bytes are
 * written into the socket, and run drives the session on the same loop that hands its events to
 * h.answer. The callback therefore has to be set before run, and received_types is called after it
 * because it closes the session's socket. The later tests cover deadlines, shutdown, a full event
 * queue and frames that arrive behind the login.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/session/open_nap_session_harness.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;
using testing::SessionHarness;
using SessionErrorKind = SessionError::Kind;

// The nick and the quoted client text are what the request checks below look at. Tests that vary
// the client text build their own frame with the same layout.
const std::string kLogin = frame_bytes(2, "alice secret 6699 \"WinMX v3.31\" 3");

// Two frames, so an accepted login shows up as types 3 and 621. The byte size also matters: the
// announcement test uses it to tell when the client holds the greeting and nothing more.
std::string greeting() { return frame_bytes(3, "alice@example") + frame_bytes(621, "motd"); }

// How the stand-in runtime answers a login.
enum class LoginAnswer { Accept, Refuse, RefuseWithReply, Drop };

// Installs the callback that the harness calls for every event it takes from the queue. The answer
// is captured by value because the callback runs later, inside run.
void answer_login(SessionHarness& h, LoginAnswer how) {
  h.answer = [how](SessionEvent& event) {
    // login_of reads the event's content as a LoginRequest and would throw for an event that holds
    // something else, so the kind is checked first.
    if (event.kind() != SessionEventKind::Login) {
      return;
    }
    LoginRequest& request = testing::login_of(event);
    switch (how) {
    case LoginAnswer::Accept:
      EXPECT_TRUE(request.login_outcome_sender.try_send(testing::accepted_outcome("alice", greeting())));
      break;
    case LoginAnswer::Refuse:
      // The second field is the reply for the client. It is empty here, so the session ends with
      // the refusal and the client reads no frame.
      EXPECT_TRUE(request.login_outcome_sender.try_send(
          RefusedLoginOutcome{LoginRefusal::AccountDisabled, {}}));
      break;
    case LoginAnswer::RefuseWithReply:
      EXPECT_TRUE(request.login_outcome_sender.try_send(
          RefusedLoginOutcome{LoginRefusal::WrongPassword, frame_bytes(0, "Invalid password")}));
      break;
    // Nothing is sent, and the harness destroys the event after the callback returns. The
    // request's sender goes with it, which the session sees as a closed authentication channel.
    case LoginAnswer::Drop:
      break;
    }
  };
}

struct LoginPhaseCase {
  const char* name;
  std::string client_bytes; // then the client stops sending
  LoginAnswer answer;
  // Compared as a whole error, so a wrong message type must also carry the right number, such as 4
  // or 10123.
  SessionError end;
  std::vector<std::uint16_t> received;
};

class LoginPhaseTest : public ::testing::TestWithParam<LoginPhaseCase> {};

// The bytes are sent before the session runs and wait in the socket, so one write can hold several
// frames and the session meets them in order, followed by the end of the stream.
TEST_P(LoginPhaseTest, EndsAndAnswersAsExpected) {
  const LoginPhaseCase& c = GetParam();
  SessionHarness h;
  answer_login(h, c.answer);
  auto session = h.make();
  ASSERT_TRUE(session);
  h.send(c.client_bytes);
  // Closes only the sending half, so the client can still read replies. A session that gets
  // through all the frames without a refusal then ends with PeerClosed instead of waiting for its
  // deadline.
  h.finish_sending();
  const SessionError end = h.run(*session);
  EXPECT_EQ(end, c.end) << error_debug(end);
  EXPECT_EQ(h.received_types(*session), c.received);
}

// The expected end wherever nothing sent by the client or answered by the runtime stopped the
// session.
const SessionError kPeerClosed = SessionError::of(SessionErrorKind::PeerClosed);

// Type 215 serves as a probe, since its answer 217 shows that the session was still handling
// frames at that point. After types 200 and 702 the 217 still comes, so those were dropped
// quietly; after type 4 it does not, so that frame ended the session. In the two client text cases
// the runtime would accept, yet the client gets 0 and not 3 and 621, so the refusal is the
// session's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginPhaseTest,
    ::testing::Values(
        LoginPhaseCase{"ResumeIsAnsweredBeforeLogin",
                       frame_bytes(215, ""),
                       LoginAnswer::Drop,
                       kPeerClosed,
                       {217}},
        LoginPhaseCase{"EchoBeforeLoginIsRefused",
                       frame_bytes(4, "hi") + frame_bytes(215, ""),
                       LoginAnswer::Drop,
                       SessionError::wrong_message_type(4),
                       {}},
        LoginPhaseCase{"Type10123BeforeLoginIsRefused",
                       frame_bytes(10123, ""),
                       LoginAnswer::Drop,
                       SessionError::wrong_message_type(10123),
                       {}},
        LoginPhaseCase{"Type621BeforeLoginIsRefused",
                       frame_bytes(621, ""),
                       LoginAnswer::Drop,
                       SessionError::wrong_message_type(621),
                       {}},
        LoginPhaseCase{"SearchAndIgnoredTypesAreDropped",
                       frame_bytes(200, "FILENAME CONTAINS \"x\"") + frame_bytes(702, "") +
                           frame_bytes(215, ""),
                       LoginAnswer::Drop,
                       kPeerClosed,
                       {217}},
        LoginPhaseCase{"MalformedLogin",
                       frame_bytes(2, "alice"),
                       LoginAnswer::Drop,
                       SessionError::rejected(ProtocolRejection::MalformedLogin),
                       {}},
        // The client is told its software text is refused ("Invalid client software.").
        LoginPhaseCase{
            "ControlCharacterInsideClientText",
            frame_bytes(2, "alice secret 6699 \"Win\tMX\" 3"),
            LoginAnswer::Accept,
            SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin),
            {0}},
        LoginPhaseCase{
            "ClientTextUnreadableInBothCodePages",
            frame_bytes(2, "alice secret 6699 \"Win\xffMX\" 3"),
            LoginAnswer::Accept,
            SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin),
            {0}},
        LoginPhaseCase{"UnansweredLoginClosesTheChannel",
                       kLogin,
                       LoginAnswer::Drop,
                       SessionError::of(SessionErrorKind::AuthenticationChannelClosed),
                       {}},
        LoginPhaseCase{
            "RefusalWritesNothing",
            kLogin + frame_bytes(215, ""),
            LoginAnswer::Refuse,
            SessionError::registered_login_rejected(RegisteredLoginRejection::AccountDisabled),
            {}},
        LoginPhaseCase{
            "RefusalReplyReachesTheClientAndLaterFramesAreNeverHandled",
            kLogin + frame_bytes(215, ""),
            LoginAnswer::RefuseWithReply,
            SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword),
            {0}},
        LoginPhaseCase{"FramesBehindTheLoginFollowTheGreetingInOrder",
                       kLogin + frame_bytes(215, "") + frame_bytes(4, "again") +
                           frame_bytes(215, ""),
                       LoginAnswer::Accept,
                       kPeerClosed,
                       {3, 621, 217, 4, 217}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Without settings the harness leaves the settings control null. The runtime is set to accept, so
// the refusal can only come from the session itself.
TEST(LoginPhase, ALoginWithoutLiveSettingsIsAnInfrastructureRefusal) {
  SessionHarness h(testing::HarnessOptions{.with_settings = false});
  answer_login(h, LoginAnswer::Accept);
  auto session = h.make();
  // The sending side stays open, so the end cannot be the client's closing.
  h.send(kLogin);
  EXPECT_EQ(h.run(*session),
            SessionError::registered_login_rejected(RegisteredLoginRejection::Infrastructure));
  EXPECT_TRUE(h.kinds_seen.empty());
}

// The callback only looks at the request and never answers it, so each session ends with
// AuthenticationChannelClosed once the event is gone.
TEST(LoginPhase, TheLoginRequestCarriesTheCleanedClientTextAndTheSessionEnds) {
  struct Case {
    std::string client_field;
    bool utf8;
    std::string expected;
  };
  // Tabs at the ends are trimmed, while the tab inside the text in the table above is refused. A
  // text of 40 characters is cut to its first 32.
  const std::vector<Case> cases{
      // CP932 "テスト" is not UTF-8: read as CP932 although the session says UTF-8.
      {"\"\x83\x65\x83\x58\x83\x67\"", true, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      {"\"\tWinMX 3.31\t\"", false, "WinMX 3.31"},
      {"\"" + std::string(40, 'x') + "\"", false, std::string(32, 'x')},
  };
  for (const Case& c : cases) {
    SessionHarness h(testing::HarnessOptions{.utf8 = c.utf8});
    // Empty until the callback runs, so a login that never reaches the runtime fails the
    // comparison below.
    std::optional<std::string> seen;
    std::optional<SessionId> seen_id;
    h.answer = [&](SessionEvent& event) {
      LoginRequest& request = testing::login_of(event);
      // Copied out because the request is destroyed with its event, soon after the callback
      // returns.
      seen = request.attempt.client_text;
      seen_id = request.session_id;
      EXPECT_EQ(request.message.nick, "alice");
      // This is the name the harness passes to default_open_nap_settings, so the attempt takes its
      // settings text from the live settings.
      EXPECT_EQ(request.attempt.settings_text, "session.example");
    };
    auto session = h.make();
    h.send(frame_bytes(2, "alice secret 6699 " + c.client_field + " 3"));
    EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::AuthenticationChannelClosed));
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(seen_id, session->session_id);
  }
}

// These checks are answered through the event's one-shot reply, not through a login outcome
// sender. The runtime offers the same type 13 frame each time, so the form alone decides whether
// it is written and whether the session goes on: FramesThenRefuse writes 13 and then ends with
// WrongPassword, Frames writes it and reads on, and Nothing writes no frame.
TEST(LoginPhase, ChecksBeforeLoginAnswerInFourForms) {
  struct Case {
    std::string frame;
    LoginPhaseReply::Form form;
    SessionError end;
    std::vector<std::uint16_t> received;
  };
  const std::vector<Case> cases{
      {frame_bytes(11, "alice secret"), LoginPhaseReply::Form::FramesThenRefuse,
       SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword), {13}},
      {frame_bytes(11, "alice secret"), LoginPhaseReply::Form::Frames, kPeerClosed, {13}},
      {frame_bytes(7, "alice"), LoginPhaseReply::Form::LoggedInFrames, kPeerClosed, {13}},
      {frame_bytes(7, "alice"), LoginPhaseReply::Form::Nothing, kPeerClosed, {}},
      // A password check with one word is consumed without an event.
      {frame_bytes(11, "alice"), LoginPhaseReply::Form::FramesThenRefuse, kPeerClosed, {}},
  };
  for (const Case& c : cases) {
    SessionHarness h;
    h.answer = [&](SessionEvent& event) {
      auto& reply = std::get<OneShotSender<LoginPhaseReply>>(event.reply);
      EXPECT_TRUE(reply.send(LoginPhaseReply{c.form, frame_bytes(13, "")}));
    };
    auto session = h.make();
    h.send(c.frame);
    // The forms that leave the session open read on to this end of stream and finish with
    // PeerClosed.
    h.finish_sending();
    EXPECT_EQ(h.run(*session), c.end);
    EXPECT_EQ(h.received_types(*session), c.received);
  }
}

TEST(LoginPhase, TheDeadlineEndsTheLoginPhase) {
  // Nothing sent: the login timeout.
  {
    // The client neither sends nor closes, because an end of stream would finish the session with
    // PeerClosed before the 150 ms are over.
    SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::milliseconds(150)});
    auto session = h.make();
    EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::LoginTimeout));
  }
  // Intake's deadline comes first, although the timeout is long.
  {
    SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::seconds(30)});
    SessionStart start = h.start();
    // Set between start and make, since the session is built from this value.
    start.login_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    auto session = h.make(std::move(start));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::LoginTimeout));
    // The bound lies well above the 150 ms deadline and well below the 30 s timeout, so it shows
    // which of the two applied.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
  // An answer later than the deadline is never read: LoginTimeout, not a closed channel.
  {
    SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::milliseconds(200)});
    // Holding a copy of the sender keeps the channel open after the event is destroyed. Without it
    // the session would end with AuthenticationChannelClosed before the deadline.
    std::vector<LoginOutcomeSender> held;
    h.answer = [&](SessionEvent& event) {
      held.push_back(testing::login_of(event).login_outcome_sender);
    };
    auto session = h.make();
    h.send(kLogin);
    EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::LoginTimeout));
    // The login did reach the runtime, so the time ran out while waiting for the answer and not
    // for the client.
    EXPECT_EQ(held.size(), 1U);
  }
}

TEST(LoginPhase, AStoppingServerEndsTheSessionBeforeAnythingIsRead) {
  SessionHarness h;
  // Set before the session runs, so the stop is already there at its first step.
  h.shutdown->set(true);
  auto session = h.make();
  h.send(kLogin);
  EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::Shutdown));
  // The login's bytes were sent, so an empty decoder shows that the session did not take them in.
  EXPECT_EQ(session->io.decoder.buffered(), 0U);
  EXPECT_TRUE(h.kinds_seen.empty());
}

TEST(LoginPhase, AFullEventQueuePastTheDeadlineIsEventQueueFull) {
  SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::milliseconds(150),
                                           .event_capacity = 1,
                                           .runtime = false});
  // Fills the only slot, and with runtime off nobody takes the event out. The login therefore
  // waits for room and not for an answer, which is why the end differs from LoginTimeout.
  ASSERT_TRUE(h.events.sender.try_post(SessionEvent(SessionEventKind{91}, {})));
  auto session = h.make();
  h.send(kLogin);
  EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::EventQueueFull));
}

TEST(LoginPhase, AClientFloodingWhileItsLoginWaitsForRoomIsHeldToTheCap) {
  // The event queue stays full, so the login hand-over waits while it reads the socket;
  // what it reads must stay within the decoder's buffered-bytes limit.
  testing::HarnessOptions options;
  // The buffered limit is the payload limit plus the 4 header bytes, 1000 + 4 = 1004, so one frame
  // of the largest size just fits.
  options.max_payload = 1000;
  options.max_buffered = 1004;
  options.read_buffer = 1004;
  options.event_capacity = 1;
  options.runtime = false;
  SessionHarness h(options);
  ASSERT_TRUE(h.events.sender.try_post(SessionEvent(SessionEventKind{91}, {})));
  auto session = h.make();
  h.send(kLogin);
  // The writes block once the socket buffers are full, so they need their own thread while this
  // one runs the loop that reads from the other end.
  std::thread flood([&] {
    // Each chunk is 4 + 900 = 904 bytes, so one fits under the cap of 1004 and two do not. All 400
    // come to 361,600 bytes, far more than the session may hold.
    const std::string chunk = frame_bytes(215, std::string(900, 'z'));
    boost::system::error_code error;
    for (int i = 0; i < 400 && !error; ++i) {
      boost::asio::write(h.client, boost::asio::buffer(chunk), error);
    }
  });
  // Pending input and the decoder are measured apart, as each has to keep within the cap by
  // itself.
  std::size_t most_pending = 0;
  std::size_t most_decoder = 0;
  boost::asio::steady_timer sample(h.io);
  // Samples on the session's own loop, so it never looks while a step is changing the buffers. It
  // arms the timer again with itself and must stay alive until the loop has stopped.
  std::function<void(boost::system::error_code)> look = [&](boost::system::error_code error) {
    if (error) {
      return;
    }
    most_pending = std::max(most_pending, session->io.pending_size());
    most_decoder = std::max(most_decoder, session->io.decoder.buffered());
    sample.expires_after(std::chrono::milliseconds(5));
    sample.async_wait(look);
  };
  sample.expires_after(std::chrono::milliseconds(5));
  sample.async_wait(look);
  // Ends the session after 400 ms, well before the default login timeout of 3000 ms, so the
  // expected end is Shutdown and not the full queue.
  boost::asio::steady_timer stop(h.io, std::chrono::milliseconds(400));
  stop.async_wait([&](boost::system::error_code) { h.shutdown->set(true); });
  EXPECT_EQ(h.run(*session), SessionError::of(SessionErrorKind::Shutdown));
  EXPECT_GT(most_pending, 0U); // the hand-over did read while it waited
  EXPECT_LE(most_pending, 1004U);
  EXPECT_LE(most_decoder, 1004U);
  boost::system::error_code ignored;
  // Must come before the join: the thread may be blocked in a write that nobody reads any more,
  // and closing this end makes the write fail and its loop stop.
  session->io.stream->socket().close(ignored);
  flood.join();
}

// Lets the session run until the client holds `greeting_size` bytes and a hundred turns
// of the loop more, notes what the client holds then, and answers the announcement (or
// drops it unsent).
boost::asio::awaitable<void> announce_after_greeting(boost::asio::ip::tcp::socket* client,
                                                     std::size_t greeting_size,
                                                     OneShotSender<LoginAnnounced> announced,
                                                     bool answer, std::optional<std::size_t>* held) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::system::error_code error;
  // Each post gives the session a turn on the same loop. Turns count only once the greeting is
  // there, so the hundred that follow are real chances for a frame to slip out early. If the
  // greeting never comes, the time limit in run ends the wait.
  for (int turns = 0; turns < 100;) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (client->available(error) >= greeting_size) {
      ++turns;
    }
  }
  *held = client->available(error);
  // Otherwise the sender is destroyed with this coroutine's parameters when it finishes, which is
  // the dropped case.
  if (answer) {
    EXPECT_TRUE(announced.send(LoginAnnounced{}));
  }
}

// Nothing behind the login is routed before the links have the user's announcement; a
// client that closed meanwhile still has its frames handled. A dropped announcement
// ends the wait as an answered one does.
TEST(LoginPhase, FramesBehindTheLoginWaitForItsAnnouncementOnTheLinks) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "dropped");
    SessionHarness h;
    std::optional<std::size_t> held;
    h.answer = [&](SessionEvent& event) {
      // The receiving end travels inside the accepted outcome to the session, and the sending end
      // goes to the coroutine that decides when to announce.
      auto [announced, announcement] = make_one_shot<LoginAnnounced>();
      AcceptedLoginOutcome accepted = testing::accepted_outcome("alice", greeting());
      accepted.link_announcement = std::move(announcement);
      EXPECT_TRUE(testing::login_of(event).login_outcome_sender.try_send(std::move(accepted)));
      // Spawned because the callback must return for the loop to go on. The pointers to the client
      // and to held stay valid, as both outlive the run.
      boost::asio::co_spawn(h.io,
                            announce_after_greeting(&h.client, greeting().size(),
                                                    std::move(announced), answer, &held),
                            boost::asio::detached);
    };
    auto session = h.make();
    // The 215 and the end of stream are on their way before the announcement, so a session that
    // did not wait could answer at once.
    h.send(kLogin + frame_bytes(215, ""));
    h.finish_sending();
    EXPECT_EQ(h.run(*session), kPeerClosed);
    // An early 217 would add at least its 4 header bytes to this count.
    EXPECT_EQ(held, greeting().size()) << "only the greeting before the announcement";
    EXPECT_EQ(h.received_types(*session), (std::vector<std::uint16_t>{3, 621, 217}));
  }
}

TEST(LoginPhase, AnAcceptedLoginSendsTheLoginNoticeWhenSwitchedOn) {
  for (const bool notice_on : {false, true}) {
    testing::HarnessOptions options;
    // The harness calls this in its constructor, before it makes the live settings cells, so it
    // has to be set before the harness is created.
    options.edit_settings = [notice_on](OpenNapSettings& settings) {
      settings.runtime.login_notice_enabled = notice_on;
      settings.runtime.login_notice_body = "Welcome";
      settings.runtime.consent.enabled = false;
    };
    SessionHarness h(options);
    answer_login(h, LoginAnswer::Accept);
    auto session = h.make();
    h.send(kLogin);
    h.finish_sending();
    EXPECT_EQ(h.run(*session), kPeerClosed);
    // The notice is type 205 and follows the whole greeting. The run with the notice off shows
    // that nothing else sends that type here.
    const std::vector<std::uint16_t> expected =
        notice_on ? std::vector<std::uint16_t>{3, 621, 205} : std::vector<std::uint16_t>{3, 621};
    EXPECT_EQ(h.received_types(*session), expected);
    EXPECT_EQ(session->phase(), SessionPhase::Closed);
    // The identity from the accepted outcome is still there after the session has closed.
    ASSERT_TRUE(session->identity);
    EXPECT_EQ(session->identity->name, "alice");
  }
}

} // namespace
} // namespace kestrum
