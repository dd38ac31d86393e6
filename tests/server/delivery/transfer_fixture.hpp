#pragma once

// The world of the transfer and direct-browse relay tests: a real registry with
// terminals whose outboxes the test reads, the real user directory, a transfer context
// whose ports the test sets, and a link egress that records what it was handed.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/transfers/direct_browse_relay.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/transfers/transfer_request.hpp"
#include "extension/xkp_session_flags.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/shares/transfer.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {

// Channel memberships per terminal; departures of linked users are recorded.
class FakeMemberships final : public ChannelMembershipPort {
public:
  std::map<SessionHandle, std::vector<std::string>> channels;
  bool readable = true;
  std::vector<std::string> departed;

  std::optional<std::vector<std::string>>
  memberships_of_session(const SessionHandle& session) const override {
    if (!readable) {
      return std::nullopt;
    }
    const auto found = channels.find(session);
    return found == channels.end() ? std::vector<std::string>{} : found->second;
  }
  void depart_linked_users(std::span<const NetworkUserView> users) override {
    for (const NetworkUserView& user : users) {
      departed.push_back(user.name);
    }
  }
};

// A guild that relays the users it is told of.
class FakeGuildRoad final : public GuildTransferRoad {
public:
  std::map<std::string, GuildUserRoute> routes; // by nick as given
  bool offers = true;
  bool accepts = true;
  std::vector<GuildTransferMessage> transfers;
  std::vector<GuildBrowseMessage> browses;

  std::optional<GuildUserRoute> route_of(std::string_view nick) override {
    const auto found = routes.find(std::string(nick));
    return found == routes.end() ? std::nullopt : std::optional(found->second);
  }
  bool offers_transfers(const GuildUserRoute&) override { return offers; }
  bool send_transfer(const GuildTransferMessage& message) override {
    transfers.push_back(message);
    return accepts;
  }
  bool relay_direct_browse(const GuildBrowseMessage& message) override {
    browses.push_back(message);
    return accepts;
  }
};

class TransferWorld : public DeliveryHarness {
public:
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());
  std::shared_ptr<TransferContext> context = std::make_shared<TransferContext>();
  std::shared_ptr<RecordingLinkEgress> link = std::make_shared<RecordingLinkEgress>();
  UserEgress egress{registry, directory, 2048};

  TransferWorld() {
    directory->set_session_registry(registry);
    egress.install_link_egress(link);
  }

  [[nodiscard]] TransferRelay relay() const {
    return TransferRelay{egress, context, ProtocolLanguage::English, "Leech", context->channels};
  }

  // A user behind the link of `link_id` on `slot`, its route in `encoding`.
  void add_remote(const std::string& nick, std::int64_t link_id, std::int32_t slot,
                  std::uint8_t encoding) {
    directory->set_link_route(link_route(slot, link_id, encoding));
    (void)directory->upsert_remote_user(remote_entry(nick, link_id, slot), nullptr);
  }

  // The relay of one transfer message from `sender`.
  std::optional<TransferOutcome> transfer(const TestTerminal& sender, std::uint16_t type,
                                          const std::string& payload, bool utf8 = true,
                                          bool points_exempt = false) {
    const protocol::Frame frame{type, protocol::SharedBytes::freeze(std::string(payload))};
    const auto decoded = protocol::decode_transfer_request(frame);
    EXPECT_TRUE(decoded.is_parsed()) << payload;
    const protocol::TransferRequest request = decoded.value();
    const TransferRelay relayed = relay();
    return testing::run_coro(io, [&] {
      return run_transfer_request(relayed, sender.handle, request, utf8, points_exempt);
    });
  }

  // The relay of one browse message from `sender`; its reply frames.
  std::vector<testing::DecodedFrame> browse(const TestTerminal& sender, std::uint16_t type,
                                            const std::string& payload, bool utf8 = true) {
    const protocol::Frame frame{type, protocol::SharedBytes::freeze(std::string(payload))};
    const auto decoded = protocol::decode_direct_browse(frame);
    EXPECT_TRUE(decoded.is_parsed()) << payload;
    const protocol::DirectBrowseRequest request = decoded.value();
    const TransferRelay relayed = relay();
    return testing::decode_frames(testing::run_coro(
        io, [&] { return relay_direct_browse(relayed, sender.handle, request, utf8); }));
  }
};

// The registry state of a session that negotiated the companion frames with capability
// 9400, with a fingerprint cell holding `declared`.
inline XkpHashState companion_frames_state(std::optional<protocol::XkpHash> declared) {
  XkpHashState state;
  state.capability_mask = 1;
  state.fingerprint = std::make_shared<XkpFingerprintCell>();
  state.fingerprint->fingerprint = declared;
  return state;
}

inline std::vector<testing::DecodedFrame> reply_of(const std::optional<TransferOutcome>& outcome) {
  EXPECT_TRUE(outcome.has_value());
  return outcome ? testing::decode_frames(outcome->frames) : std::vector<testing::DecodedFrame>{};
}

} // namespace kestrum
