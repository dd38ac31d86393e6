// The executor's frame: what each kind answers and how it completes, with and without a
// runtime record.

#include "dispatch/event_operation_table.hpp"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_flow_fixture.hpp"

namespace kestrum {
namespace {

EventCompletion run(boost::asio::io_context& io, std::shared_ptr<const SessionRuntime> runtime,
                    SessionEvent event) {
  return testing::run_coro(
      io, [&] { return run_event_operation(runtime, std::move(event), nullptr); });
}

// Every kind answers once: a kind whose services the record lacks with its empty
// answer, whatever form its reply takes; Noop completes without touching a reply;
// without a runtime record nothing is answered and the requester sees its reply closed.
TEST(EventOperationTable, AnswersAndCompletions) {
  struct Case {
    const char* name;
    SessionEventKind kind;
    bool with_runtime;
    bool check_reply; // the login-phase form instead of frame blocks
    EventCompletion completion;
    bool answered;
  };
  const Case cases[] = {
      {"kind without its services", SessionEventKind::Whois, true, false, EventCompletion::Completed, true},
      {"login-phase check without its services", SessionEventKind::NicknameCheck, true, true,
       EventCompletion::Completed, true},
      {"no runtime record", SessionEventKind::Whois, false, false, EventCompletion::RuntimeFailure,
       false},
      {"no-op", SessionEventKind::Noop, true, false, EventCompletion::Completed, false},
      {"no-op without a runtime", SessionEventKind::Noop, false, false, EventCompletion::Completed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    const std::shared_ptr<const SessionRuntime> runtime =
        c.with_runtime ? std::make_shared<const SessionRuntime>() : nullptr;
    SessionEvent event(c.kind, SessionEvent::Content{});
    bool answered = false;
    if (c.check_reply) {
      auto [sender, receiver] = make_one_shot<LoginPhaseReply>(io.get_executor());
      event.reply = std::move(sender);
      EXPECT_EQ(run(io, runtime, std::move(event)), c.completion);
      const auto reply = testing::run_coro(io, [&] { return receiver.wait(); });
      answered = reply.has_value();
      if (reply) {
        EXPECT_EQ(reply->form, LoginPhaseReply::Form::Nothing);
      }
    } else {
      auto [sender, receiver] = make_one_shot<SessionReplyBlocks>(io.get_executor());
      event.reply = std::move(sender);
      EXPECT_EQ(run(io, runtime, std::move(event)), c.completion);
      const auto reply = testing::run_coro(io, [&] { return receiver.wait(); });
      answered = reply.has_value();
      if (reply) {
        EXPECT_TRUE(reply->empty());
      }
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// A login event without a runtime record gets no outcome: its session reads the closed
// login channel instead of waiting for its login timeout.
TEST(EventOperationTable, ALoginWithoutARuntimeRecordIsNotAnswered) {
  boost::asio::io_context io;
  testing::TestLoginRequest login = testing::make_test_login(io, {});
  SessionEvent event(SessionEventKind::Login, SessionEvent::Content(std::move(login.request)));
  EXPECT_EQ(run(io, nullptr, std::move(event)), EventCompletion::RuntimeFailure);
  EXPECT_FALSE(testing::read_outcome(io, *login.receiver).answered);
}

// A follow-up runs inside its outer event under the outer event's permit: with a slot
// of one permit, held by the outer event, it still runs to its end and answers. A
// channel text follow-up (which would enter the '>' chain again) is refused unanswered.
TEST(EventOperationTable, FollowUpsRunUnderTheOuterPermitAndNeverAsChannelText) {
  boost::asio::io_context io;
  const HandlerSlot slot(1);
  std::optional<SemaphorePermit> permit = slot.try_acquire();
  ASSERT_TRUE(permit.has_value());
  HandlerSlotScope scope(slot, std::move(*permit));
  const SessionRuntime runtime;
  const OperationTableFollowUpExecutor follow_ups;

  for (const SessionEventKind kind :
       {SessionEventKind::ChannelMemberName, SessionEventKind::ChannelText}) {
    SessionEvent event(kind, SessionEvent::Content{});
    auto [sender, receiver] = make_one_shot<SessionReplyBlocks>(io.get_executor());
    event.reply = std::move(sender);
    const EventCompletion completion = testing::run_coro(
        io, [&] { return follow_ups.execute(runtime, std::move(event), &scope); });
    const auto reply = testing::run_coro(io, [&] { return receiver.wait(); });
    if (kind == SessionEventKind::ChannelText) {
      EXPECT_EQ(completion, EventCompletion::RuntimeFailure);
      EXPECT_FALSE(reply.has_value());
    } else {
      EXPECT_EQ(completion, EventCompletion::Completed);
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->empty());
    }
    EXPECT_TRUE(scope.holds_permit());
    EXPECT_EQ(slot.available_permits(), 0U);
  }
}

} // namespace
} // namespace kestrum
