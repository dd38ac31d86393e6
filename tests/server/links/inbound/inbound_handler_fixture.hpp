#pragma once

// The link a message handler of the receive loop runs for in tests: a runtime whose
// inbound sink works on a real registry and directory over the fixture's database, with
// north (handle 11, generation 5, carrying far, 20) and another synchronized link, east,
// and a live channel registry;
// and user records as a Kestrum peer writes them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/admission/link_activation.hpp"
#include "links/admission/link_admission_desk.hpp"
#include "links/frames/link_user_record.hpp"
#include "links/inbound/inbound_message.hpp"
#include "links/inbound/user_state_messages.hpp"
#include "links/link_event_sinks.hpp"
#include "registry/session_registry.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

struct UserStateRecordSpec {
  std::string nick = "Alice";
  std::int32_t handle = 11;
  std::uint8_t level = 1;
  std::optional<std::int64_t> balance{};      // the points tail
  std::optional<std::int64_t> balance_time{}; // marks a registered user on Kestrum links
  std::string credential = "secret";
  LinkDialect dialect = LinkDialect::Kestrum;
};

inline LinkFrame inbound_frame(std::uint16_t type, const std::string& payload) {
  return make_link_frame(type, protocol::SharedBytes::copy_of(payload)).value();
}

inline LinkFrame user_state_frame(const UserStateRecordSpec& fields, std::uint16_t type = 8012) {
  LinkUserSyncRecord record;
  record.name = fields.nick;
  record.client = "client 1.0";
  record.level = fields.level;
  record.ipv4 = 0x0902'00C0;
  record.data_port = 6699;
  record.counter_a = 3;
  record.counter_b = 4;
  record.counter_c = 1;
  record.counter_d = 2;
  record.link_speed = 7;
  record.counter_g = 40;
  record.origin_handle = fields.handle;
  record.second_mark = true;
  record.counter_h = 1700000000;
  record.tail = fields.balance;
  UserExtensionFields extension;
  extension.balance_time = fields.balance_time;
  record.extension = extension;
  std::string credential = fields.credential;
  LinkCredentialText text{SecretBytes::take(credential), false};
  LinkFrame frame = encode_link_user_record(record, text, fields.dialect).value();
  frame.message_type = type;
  return frame;
}

class RecordingPointStore final : public LinkedPointBalanceStore {
public:
  std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view nick, std::string_view selector) override {
    const std::lock_guard lock(mutex);
    asked.push_back(std::string(nick) + " " + std::string(selector));
    return std::nullopt;
  }
  std::expected<void, PointError> apply_linked_point_balance(const AccountRef&, std::int64_t,
                                                             std::optional<std::int64_t>,
                                                             bool) override {
    return {};
  }
  std::expected<void, PointError> apply_linked_point_delta(const AccountRef&,
                                                           std::int64_t) override {
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

class InboundHandlerFixture : public LinkRuntimeFixture {
protected:
  InboundHandlerFixture() {
    directory->set_session_registry(sessions.registry);
    LinkSinkHandles handles;
    handles.sessions = sessions.registry;
    handles.directory = directory;
    handles.network_users = directory;
    handles.points = points;
    handles.database = db.database();
    handles.pool = &pool;
    (void)channels_cell->set(channels);
    handles.channels = channels_cell;
    runtime = make_runtime(runtime_test_identity(), 2048, {},
                           std::make_shared<LinkInboundSink>(std::move(handles),
                                                             runtime_test_identity(),
                                                             LinkRuntimeSettings{}));
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
    north = link("north", 11, LinkSessionState::Handshaking, 5);
    EXPECT_TRUE(
        activate_link(*runtime, runtime_test_publication("north.example", 11, 7), "north", 5, 7));
    commit(runtime->registry().lock(), "north");
    runtime->with_publications([](ServerPublicationTable& table) {
      EXPECT_TRUE(
          table.add_further_publication("north", runtime_test_publication("far.example", 20, 11)));
    });
    EXPECT_TRUE(runtime->inbound()->record_route(20, 5, "far.example", "").has_value());
    east = link("east", 12, LinkSessionState::Synchronized);
  }

  InboundLinkContext context(LinkDialect dialect = LinkDialect::Kestrum) {
    return InboundLinkContext{desk, "north", 5, 11, dialect};
  }

  // The verdict on a user state record that came over north.
  InboundVerdict deliver_user_state(LinkFrame frame, InboundSync* sync, bool via_broadcast,
                                    std::int32_t origin) {
    InboundLinkContext link = context();
    InboundLinkMessage message{std::move(frame), via_broadcast, origin};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      co_return co_await handle_user_state(std::move(link), sync, std::move(message));
    });
  }

  BlockingPool pool{2};
  RegistryHarness sessions;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(sessions.registry->lifecycle_mutex());
  std::shared_ptr<RecordingPointStore> points = std::make_shared<RecordingPointStore>();
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  std::shared_ptr<LinkAdmissionDesk> desk;
  std::shared_ptr<LinkOutbox> north;
  std::shared_ptr<LinkOutbox> east;
};

} // namespace kestrum::testing
