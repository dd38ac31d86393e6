// Fuzzes what a registered guild peer session does with any frame, over a fake of the
// guild and the session's send queue. The first input byte picks the agreed
// capabilities (its low five bits), whether the peer announced the users messages act
// for (bit 5) and whether the send queue refuses (bit 6); the second a guild type
// (9000 + byte); the rest is the payload. Checks, against the frame's own verdict:
//   - an ignored frame does nothing; an answered one sends exactly its 9007 and nothing
//     else happens;
//   - a message acting for an unannounced user gets code 13 and changes nothing;
//   - a ping is answered with its pong, and a refused pong ends the session; a close
//     ends it; no other message does;
//   - state changes at most once per frame, and only for a message that passed the
//     checks, acting for the user the peer announced;
//   - only an announcement counts and is left to apply; only private, relayed and
//     failure messages are left to deliver, only browses and searches to admit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_guild_capabilities.hpp"
#include "guild/guild_frame_routing.hpp"
#include "guild/guild_peer_checks.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

class FakeTarget final : public GuildFrameTarget {
public:
  bool users_announced = false;
  bool refuse_sends = false;
  std::vector<protocol::GuildMessage> sent;
  int state_changes = 0;
  std::optional<std::string> acted_for;
  mutable std::optional<std::string> looked_up;

  bool send_to_peer(const protocol::GuildMessage& message) override {
    sent.push_back(message);
    return !refuse_sends;
  }
  [[nodiscard]] std::optional<GuildUser> announced_user(std::string_view nick) const override {
    check(!looked_up); // one lookup per frame
    looked_up = std::string(nick);
    if (!users_announced) {
      return std::nullopt;
    }
    GuildUser user;
    user.home_peer = "south.example";
    user.nick = std::string(nick);
    return user;
  }
  void store_cluster(std::vector<std::string>) override { ++state_changes; }
  void depart_user(std::string_view) override { ++state_changes; }
  void apply_channel_membership(const GuildUser& user, std::string_view, bool) override { act(user); }
  void deliver_channel_line(const GuildUser& user, std::string_view, std::string_view, bool) override { act(user); }
  void cancel_request(std::uint32_t) override { ++state_changes; }
  void deliver_query_answer(const protocol::GuildMessage&) override { ++state_changes; }
  [[nodiscard]] std::int64_t unix_seconds() const override { return 1700000000; }

private:
  void act(const GuildUser& user) {
    ++state_changes;
    acted_for = user.nick;
  }
};

bool step_is_empty(const GuildFrameStep& step) {
  return !step.end && !step.announce && !step.relay && !step.actor && !step.share_request;
}

template <typename... Ts> bool holds_any(const protocol::GuildMessage& message) {
  return (std::holds_alternative<Ts>(message) || ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::vector<protocol::CapabilityCode> capabilities = fuzz::capabilities_of(data[0]);
  FakeTarget target;
  target.users_announced = ((data[0] >> 5) & 1U) != 0;
  target.refuse_sends = ((data[0] >> 6) & 1U) != 0;
  const auto type = static_cast<std::uint16_t>(9000 + data[1]);
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  // The verdict is read from a copy: routing moves the message out of its outcome.
  const protocol::GuildFrameOutcome original = protocol::decode_guild_frame(type, payload);
  protocol::GuildFrameOutcome outcome = original;
  const GuildFrameVerdict verdict = check_guild_frame(original, "south.example", capabilities);
  const auto* message = std::get_if<protocol::GuildMessage>(&original);

  const std::uint64_t announced_before = 41;
  GuildFrameSession session{"south.example", capabilities, "north.example", announced_before};
  const GuildFrameStep step = route_guild_frame(outcome, session, target);

  const bool counted = session.announced_users == announced_before + 1;
  check(counted || session.announced_users == announced_before);
  check(!step.end || target.state_changes == 0);
  check(target.state_changes <= 1);

  switch (verdict.kind) {
  case GuildFrameVerdict::Kind::Ignore:
    check(target.sent.empty() && target.state_changes == 0 && !target.looked_up && !counted);
    check(step_is_empty(step));
    break;
  case GuildFrameVerdict::Kind::Answer: {
    check(target.sent.size() == 1 && target.state_changes == 0 && !target.looked_up && !counted);
    const protocol::GuildMessage expected = protocol::GuildPeerError{verdict.type, verdict.code, {}};
    check(target.sent.front() == expected);
    check(step_is_empty(step));
    break;
  }
  case GuildFrameVerdict::Kind::Session:
    check(message != nullptr && target.state_changes == 0 && !target.looked_up && !counted);
    if (const auto* ping = std::get_if<protocol::GuildPing>(message)) {
      const protocol::GuildMessage pong = protocol::GuildPong{ping->cookie};
      check(target.sent.size() == 1 && target.sent.front() == pong);
      check(step.end.has_value() == target.refuse_sends);
    } else {
      check(target.sent.empty());
      check(step.end.has_value() == std::holds_alternative<protocol::GuildClose>(*message));
    }
    check(!step.announce && !step.relay && !step.share_request);
    break;
  case GuildFrameVerdict::Kind::Proceed:
    check(message != nullptr && !step.end);
    check(target.looked_up.has_value() == verdict.acting_nick.has_value());
    if (verdict.acting_nick) {
      check(*target.looked_up == *verdict.acting_nick);
    }
    if (verdict.acting_nick && !target.users_announced) {
      const protocol::GuildMessage expected = protocol::GuildPeerError{type, 13, {}};
      check(target.sent.size() == 1 && target.sent.front() == expected);
      check(target.state_changes == 0 && !counted && step_is_empty(step));
      break;
    }
    if (target.acted_for) {
      check(verdict.acting_nick && *target.acted_for == *verdict.acting_nick);
    }
    check(counted == std::holds_alternative<protocol::GuildUserAnnounce>(*message));
    check(step.announce.has_value() == counted);
    check(step.share_request.has_value() ==
          holds_any<protocol::GuildBrowseRequest, protocol::GuildSearchRequest>(*message));
    check(step.relay.has_value() ==
          holds_any<protocol::GuildRelayedMessage, protocol::GuildPrivateMessage,
                    protocol::GuildPrivateMessageFailure, protocol::GuildRelayFailure>(*message));
    if (step.relay) {
      check(step.relay->index() == message->index());
      check(step.actor.has_value() == verdict.acting_nick.has_value());
    } else {
      check(!step.actor);
    }
    if (step.announce || step.relay || step.share_request) {
      check(target.state_changes == 0);
    }
    if (holds_any<protocol::GuildDownloadRequest, protocol::GuildFirewalledDownloadAck>(*message)) {
      check(target.sent.size() == 1);
      const auto* failed = std::get_if<protocol::GuildUploadFailed>(&target.sent.front());
      check(failed != nullptr && failed->code == 3 && failed->srv == "north.example");
    } else {
      check(target.sent.empty());
    }
    break;
  }
  return 0;
}
