// Kinds 45 (SpeedChange), 46 (DataPortChange) and 47 (PrivilegedTargetMutation).

#include "commands/port_speed_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// A lifecycle sink whose consumer applies each delegated change at once, or drops it
// unanswered (`answer` false); `places` permits are free.
class InlineLifecycleSink final : public SessionLifecycleSink {
public:
  InlineLifecycleSink(std::weak_ptr<SessionRegistry> registry, std::size_t places, bool answer)
      : registry_(std::move(registry)), places_(places), answer_(answer) {}

  std::unique_ptr<LifecyclePermit> try_reserve() override {
    if (places_ == 0) {
      return nullptr;
    }
    --places_;
    return std::make_unique<Permit>(*this);
  }

private:
  class Permit final : public LifecyclePermit {
  public:
    explicit Permit(InlineLifecycleSink& sink) : sink_(sink) {}
    ~Permit() override { ++sink_.places_; }
    void send_presence(SessionPresence, bool) override {}
    void send_data_port_change(DataPortChangeRequest request) override { consume(std::move(request)); }
    void send_link_speed_change(LinkSpeedChangeRequest request) override {
      consume(std::move(request));
    }

  private:
    template <class Request>
    void consume(Request request) {
      if (!sink_.answer_) {
        return; // the slot goes with the request, unanswered
      }
      if (auto registry = sink_.registry_.lock()) {
        registry->apply_delegated_change(std::move(request));
      }
    }
    InlineLifecycleSink& sink_;
  };

  std::weak_ptr<SessionRegistry> registry_;
  std::size_t places_;
  bool answer_;
};

class PortSpeedEventsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  SessionRuntime runtime;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};

  PortSpeedEventsTest() { testing::set_up_event_runtime(runtime, registry); }

  testing::EventReplyRun speed(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_speed_change_event,
                                    SessionEventKind::SpeedChange, {who, 700, std::move(payload)});
  }
  testing::EventReplyRun port(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_data_port_change_event,
                                    SessionEventKind::DataPortChange, {who, 703, std::move(payload)});
  }
  SessionIdentity identity(const SessionHandle& who) {
    return reg().snapshot_by_session(who).value_or(SessionSnapshot{}).identity;
  }
};

TEST_F(PortSpeedEventsTest, ChangesGoThroughTheLifecycleAndAlwaysAnswerEmpty) {
  const SessionHandle user = login({.name = "ann", .data_port = 6699, .link_speed = 1});
  struct Case {
    std::size_t places;
    bool answer;
    std::vector<std::string> lines;
    std::uint8_t speed;
    std::uint16_t data_port;
  };
  const std::vector<Case> cases{
      {1, true, {}, 5, 7000},
      {0, true,
       {"KESTRUM_SPEED_CHANGE_DEGRADED lifecycle-backpressure\n",
        "KESTRUM_DATA_PORT_CHANGE_DEGRADED lifecycle-backpressure\n"},
       5, 7000},
      {1, false,
       {"KESTRUM_SPEED_CHANGE_DEGRADED lifecycle\n", "KESTRUM_DATA_PORT_CHANGE_DEGRADED lifecycle\n"},
       5, 7000},
  };
  std::uint8_t next_speed = 5;
  std::uint16_t next_port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.places << (c.answer ? " answering" : " silent"));
    reg().set_lifecycle_sink(std::make_shared<InlineLifecycleSink>(registry, c.places, c.answer));
    lines.clear();
    const auto speed_answer = speed(user, std::to_string(next_speed));
    const auto port_answer = port(user, std::to_string(next_port));
    EXPECT_EQ(speed_answer.frames, Frames{});
    EXPECT_EQ(port_answer.frames, Frames{});
    EXPECT_EQ(speed_answer.completion, EventCompletion::Completed);
    EXPECT_EQ(lines, c.lines);
    // Backpressure and a silent consumer change nothing.
    EXPECT_EQ(identity(user).link_speed, c.speed);
    EXPECT_EQ(identity(user).data_port, c.data_port);
    next_speed = 9;
    next_port = 8000;
  }
}

TEST_F(PortSpeedEventsTest, PrivilegedMutationAnswersTheOperationsFrames) {
  const SessionHandle admin = login({.name = "adm", .level = UserLevel::Admin});
  const SessionHandle ann = login({.name = "ann"});
  const auto done = testing::run_frame_event(io, runtime, run_privileged_target_mutation_event,
                                             SessionEventKind::PrivilegedTargetMutation,
                                             {admin, 625, "ann 3"});
  EXPECT_EQ(done.frames, Frames{});
  EXPECT_EQ(identity(ann).link_speed, 3);
  const auto refused = testing::run_frame_event(io, runtime, run_privileged_target_mutation_event,
                                                SessionEventKind::PrivilegedTargetMutation,
                                                {admin, 625, "ann 11"});
  EXPECT_EQ(refused.frames, (Frames{{404, "Invalid speed"}}));
  // An actor without a committed session is gone.
  lines.clear();
  const SessionHandle ghost = reserve_only("ghost");
  const auto gone = testing::run_frame_event(io, runtime, run_privileged_target_mutation_event,
                                             SessionEventKind::PrivilegedTargetMutation,
                                             {ghost, 613, "ann 6699"});
  EXPECT_EQ(gone.frames, Frames{});
  EXPECT_EQ(lines,
            std::vector<std::string>{"KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED actor-state\n"});
}

} // namespace
} // namespace kestrum
