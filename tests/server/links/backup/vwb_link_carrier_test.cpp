// The backup exchange's outbox over the link registry: which links carry backup frames,
// batches in envelopes, single frames over a server's route, the payload budget, and a
// link runtime that is gone.

#include "links/backup/vwb_link_carrier.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/links/link_envelope.hpp"
#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum::vwb_link_carrier_test {
namespace {

using testing::link_frame;
using testing::LinkRegistryFixture;
using State = LinkSessionState;
using Strings = std::vector<std::string>;

std::string enveloped(std::int32_t origin, std::uint16_t type, std::string_view payload) {
  const LinkFrame wrapped =
      protocol::encode_link_message_8003(origin, link_frame(type, payload), 2048).value();
  return "8003:" + std::string(wrapped.payload.view());
}

// Links of this server (id 1): "kb" Kestrum over TLS (id 14), "k" Kestrum without the
// mark (11), "a" another dialect with the mark (10), "ks" Kestrum over TLS still syncing
// (15).
class VwbLinkCarrierTest : public ::testing::Test {
protected:
  VwbLinkCarrierTest() {
    fixture_.link("kb", 14, State::Synchronized, LinkDialect::Kestrum);
    fixture_.link("k", 11, State::Synchronized, LinkDialect::Kestrum);
    fixture_.link("a", 10, State::Synchronized, LinkDialect::RozuzUdo24);
    fixture_.link("ks", 15, State::Syncing, LinkDialect::Kestrum);
    auto guard = fixture_.shared.lock();
    EXPECT_TRUE(guard->allow_backup_relay("kb", 1));
    EXPECT_TRUE(guard->allow_backup_relay("a", 1));
    EXPECT_TRUE(guard->allow_backup_relay("ks", 1));
  }
  Strings received(const std::string& name) { return fixture_.received(name); }

  LinkRegistryFixture fixture_{1};
  std::shared_ptr<SharedLinkRegistry> registry_{&fixture_.shared, [](SharedLinkRegistry*) {}};
  LinkBackupOutbox outbox_{registry_};
};

TEST_F(VwbLinkCarrierTest, OnlySynchronizedKestrumLinksOverTlsCarryBackupFrames) {
  EXPECT_TRUE(outbox_.has_links());
  EXPECT_EQ(outbox_.payload_budget(), 2048u - 7u) << "the type's four digits, the id 1 and two spaces";
  // Yes (skip that server's own storage) where no relaying link leads.
  EXPECT_FALSE(outbox_.link_call(14));
  EXPECT_TRUE(outbox_.link_call(11));

  outbox_.send_batch(0, 0, {link_frame(8042, "owner a"), link_frame(8043, "owner 1 b")});
  EXPECT_EQ(received("kb"), (Strings{enveloped(1, 8042, "owner a"), enveloped(1, 8043, "owner 1 b")}));
  for (const char* other : {"k", "a", "ks"}) {
    EXPECT_EQ(received(other), Strings{}) << other;
  }

  // A relayed announcement never goes back towards the server that announced it.
  outbox_.send_batch(1, 14, {link_frame(8045, "pc out x")});
  EXPECT_EQ(received("kb"), Strings{});

  outbox_.send_one(14, link_frame(8047, "key gone"));
  EXPECT_EQ(received("kb"), Strings{"8047:key gone"});
  for (const std::uint64_t route : {11u, 10u, 99u}) {
    ::testing::internal::CaptureStderr();
    outbox_.send_one(route, link_frame(8046, "key drop"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8046 error_id=no-route\n")
        << route;
  }

  {
    auto guard = fixture_.shared.lock();
    EXPECT_TRUE(link_takes_backup(*guard, "ks", 1)) << "a syncing link takes them in";
    EXPECT_FALSE(link_takes_backup(*guard, "ks", 2));
    EXPECT_FALSE(link_takes_backup(*guard, "k", 1));
  }
}

TEST_F(VwbLinkCarrierTest, WithoutACarryingLinkOrARuntimeNothingGoesOut) {
  LinkRegistryFixture plain(1);
  plain.link("k", 11, State::Synchronized, LinkDialect::Kestrum);
  auto shared = std::shared_ptr<SharedLinkRegistry>(&plain.shared, [](SharedLinkRegistry*) {});
  EXPECT_FALSE(LinkBackupOutbox(shared).has_links());

  std::weak_ptr<SharedLinkRegistry> gone;
  {
    auto dropped = std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{1, 2048, {}});
    gone = dropped;
  }
  LinkBackupOutbox closed(gone);
  EXPECT_FALSE(closed.has_links());
  EXPECT_EQ(closed.payload_budget(), 0u);
  ::testing::internal::CaptureStderr();
  closed.send_batch(0, 0, {link_frame(8042, "x")});
  closed.send_one(14, link_frame(8047, "y"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KESTRUM_VWB_BACKUP_DEGRADED stage=link-outbox error_id=closed\n");
  EXPECT_EQ(backup_envelope_budget(5, 123), 0u);
  EXPECT_EQ(backup_envelope_budget(100, -5), 100u - 8u);
}

TEST_F(VwbLinkCarrierTest, ANewLinksAnnouncementsGoToItAloneEachInTheNameOfItsAnnouncer) {
  using From = VwbLinkAnnouncement::From;
  const VwbLinkAnnouncement items[] = {
      {From::ThisServer, 0, link_frame(8045, "pc in ours")},
      {From::Announcer, 22, link_frame(8045, "pc in theirs")},
      {From::Announcer, 22, link_frame(8045, "roots theirs")},
      {From::Announcer, 23, link_frame(8045, "pc in another")},
  };
  {
    auto guard = fixture_.shared.lock();
    send_link_hello_messages(*guard, items, "kb", 1);
  }
  EXPECT_EQ(received("kb"), (Strings{enveloped(1, 8045, "pc in ours"), enveloped(22, 8045, "pc in theirs"),
                                     enveloped(22, 8045, "roots theirs"), enveloped(23, 8045, "pc in another")}));
  EXPECT_EQ(received("ks"), Strings{}) << "only the new link";
  {
    auto guard = fixture_.shared.lock();
    send_link_hello_messages(*guard, items, "kb", 2);
  }
  EXPECT_EQ(received("kb"), Strings{}) << "another generation of the link";
}

} // namespace
} // namespace kestrum::vwb_link_carrier_test
