// The ban and registered-account sections of a peer's sync: markers open them once and
// in order, rows are collected only in their own section and only when the link takes
// the section.

#include "links/inbound/sync_section_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace {

constexpr const char* kSectionAccount = "alice secret 1 2 3 4 100 0"; // eight fields
constexpr const char* kSectionLongAccount = "alice secret 1 2 3 4 100 0 100 a b";

class SyncSectionMessagesTest : public ::testing::Test {
protected:
  InboundVerdict section(std::uint16_t type, const std::string& payload = "") {
    const InboundLinkContext link{nullptr, "north", 5, 11, dialect};
    return handle_sync_section(
        link, sync,
        {make_link_frame(type, protocol::SharedBytes::copy_of(payload)).value(), false, 11});
  }
  std::size_t lines_with(std::string_view part) const {
    return testing::count_lines_with(captured.lines, part);
  }

  LinkDialect dialect = LinkDialect::Kestrum;
  InboundSync sync{11, 7, "north.example"};
  testing::CapturedLines captured;
};

TEST_F(SyncSectionMessagesTest, BanRowsAreCheckedThenKeptOncePerMaskPairOnALinkThePeerDialled) {
  sync.inbound = true;
  EXPECT_EQ(section(8024, "bob!* op -1 0 0 x 0 spam"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8024 action=invalid-row"), 1U) << "validity before the phase";
  EXPECT_EQ(section(8024, "bob!* op 100 0 0 x 0 spam"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8024-out-of-order"), 1U);

  EXPECT_EQ(section(8023), InboundVerdict::Forward);
  EXPECT_EQ(sync.phase, kSyncPhaseBans);
  struct Row {
    const char* payload;
    InboundVerdict verdict;
  };
  const Row rows[] = {
      {"bob!* op 100 0 0 x 0 spam", InboundVerdict::Forward},
      {"BOB!* op 100 0 0 x 0 other", InboundVerdict::Forward}, // masks differ in bytes
      {"bob!* again 100 0 0 x 0 repeated", InboundVerdict::Forward},
      {"192.0.2.1 op 100 200 0 x 0 address", InboundVerdict::Forward},
      {"bob op 100", InboundVerdict::Drop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(section(8024, row.payload), row.verdict);
  }
  ASSERT_TRUE(sync.ban_rows.has_value());
  ASSERT_EQ(sync.ban_rows->size(), 3U);
  EXPECT_EQ((*sync.ban_rows)[0].admin, "op") << "the first of equal masks";
  EXPECT_EQ((*sync.ban_rows)[2].address_mask, "192.0.2.1");
  EXPECT_EQ(lines_with("code=8024 action=dropped"), 1U);

  EXPECT_EQ(section(8023), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8023-out-of-order"), 1U);
}

TEST_F(SyncSectionMessagesTest, ARowRepeatsAnotherOnlyWithTheSameMasksPresentOrAbsent) {
  sync.inbound = true;
  ASSERT_EQ(section(8023), InboundVerdict::Forward);
  const struct {
    const char* first;
    const char* second;
    std::size_t kept;
  } cases[] = {
      {"bob!*", "bob", 1},                        // any address both times
      {"*!192.0.2.1", "192.0.2.1", 1},            // any user both times
      {"bob!*.*", "bob!*", 1},
      {"bob!*", "bob!192.0.2.1", 2},              // an address against none
      {"!192.0.2.1", "bob!192.0.2.1", 2},         // a user against none
      {"Bob!x.example", "bob!x.example", 2},      // bytes, not letter case
      {"b\xc3\xa9!*", "b\xc3\x89!*", 2},        // nor Unicode case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    sync.ban_rows.emplace();
    for (const char* mask : {c.first, c.second}) {
      EXPECT_EQ(section(8024, std::string(mask) + " op 100 0 0 x 0 why"), InboundVerdict::Forward);
    }
    ASSERT_EQ(sync.ban_rows->size(), c.kept);
  }
}

TEST_F(SyncSectionMessagesTest, ALinkThisServerDialledKeepsItsOwnBans) {
  dialect = LinkDialect::RozuzUdo23;
  EXPECT_EQ(section(8023), InboundVerdict::Forward);
  EXPECT_EQ(lines_with("code=8023 action=outbound-keep-own"), 1U);
  EXPECT_EQ(section(8024, "bob op 100 0 the reason"), InboundVerdict::Forward);
  EXPECT_FALSE(sync.ban_rows.has_value());
  EXPECT_EQ(captured.lines.size(), 1U) << "the row is forgotten silently";
}

TEST_F(SyncSectionMessagesTest, TheRegisteredSectionIsTakenByDialectDirectionAndSetting) {
  struct Case {
    const char* what;
    LinkDialect dialect;
    bool inbound;
    bool sync_registered;
    bool taken;
    const char* line; // of the marker
  };
  const Case cases[] = {
      {"Kestrum, dialled by us, sync on", LinkDialect::Kestrum, false, true, true, nullptr},
      {"Kestrum, sync off", LinkDialect::Kestrum, true, false, false,
       "code=8025 action=registered-sync-off"},
      {"Vantrel, dialled by us", LinkDialect::Vantrel, false, true, false,
       "code=8025 action=outbound-keep-own"},
      {"Vantrel, dialled by the peer, sync on", LinkDialect::Vantrel, true, true, true, nullptr},
      {"RozuzUdo24, dialled by the peer, sync off", LinkDialect::RozuzUdo24, true, false, false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    captured.lines.clear();
    sync = InboundSync{11, 7, "north.example"};
    sync.inbound = c.inbound;
    sync.sync_registered = c.sync_registered;
    dialect = c.dialect;
    const bool long_rows =
        c.dialect == LinkDialect::Kestrum || c.dialect == LinkDialect::RozuzUdo24;
    EXPECT_EQ(section(8026, long_rows ? kSectionLongAccount : kSectionAccount),
              InboundVerdict::Drop);
    EXPECT_EQ(lines_with("error_id=8026-out-of-order"), 1U);
    captured.lines.clear();
    EXPECT_EQ(section(8025), InboundVerdict::Forward) << "without a ban section first";
    EXPECT_EQ(sync.phase, kSyncPhaseRegistered);
    EXPECT_EQ(captured.lines.size(), c.line == nullptr ? 0U : 1U);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_with(c.line), 1U);
    }
    EXPECT_EQ(section(8026, long_rows ? kSectionLongAccount : kSectionAccount),
              InboundVerdict::Forward);
    EXPECT_EQ(sync.registered_rows.has_value(), c.taken);
    if (c.taken) {
      ASSERT_EQ(sync.registered_rows->size(), 1U);
      EXPECT_EQ((*sync.registered_rows)[0].name, "alice");
    }
    EXPECT_EQ(section(8026, "too few"), InboundVerdict::Drop);
    EXPECT_EQ(lines_with("code=8026 action=dropped"), 1U);
  }
  // Past the section, a marker or row is out of order.
  sync.advance(kSyncPhaseUserStates);
  captured.lines.clear();
  EXPECT_EQ(section(8025), InboundVerdict::Drop);
  EXPECT_EQ(section(8026, kSectionLongAccount), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8025-out-of-order"), 1U);
  EXPECT_EQ(lines_with("error_id=8026-out-of-order"), 1U);
}

} // namespace
} // namespace kestrum::testing
