// The burst of an initial sync as planned from a snapshot: its sections per side and
// dialect, who is never sent, the frame budget and the cut of the registered rows, and
// the forms of ban rows, user states and registered rows the peer's decoders read.

#include "links/initial_sync/initial_sync_plan.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/cp932.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum {
namespace initial_sync_plan_test {
namespace {

// Goes into the frame form as the envelope's origin and is checked again in seen(). It also stands
// as the server of local users in their user states.
constexpr std::int32_t kOwnId = 7;
// An entry built with this generation counts as having come from the peer itself. Entries that
// should be sent need another one, such as the 9 used for Cid.
constexpr std::uint64_t kPeerGeneration = 3;
constexpr std::int32_t kFarId = 20; // a server behind another link, published here

// For an enveloped frame, type and payload are those of the inner message, so tests can compare
// both kinds alike and ask enveloped only when the wrapping matters.
struct Seen {
  std::uint16_t type = 0;
  bool enveloped = false;
  std::string payload;
};

// The frames as the peer reads them (big-endian headers), envelopes opened.
std::vector<Seen> seen(const std::vector<SyncWireFrame>& frames) {
  std::vector<Seen> out;
  for (const SyncWireFrame& frame : frames) {
    const std::string_view bytes = frame.bytes();
    // Joins two bytes, high byte first: 0x1f and 0x43 give 0x1f43, which is 8003. The casts to
    // unsigned char keep a byte above 0x7f from being sign-extended where char is signed.
    const auto word = [&](std::size_t at) {
      return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8U |
                                        static_cast<unsigned char>(bytes[at + 1]));
    };
    // The first word counts the payload without the four header bytes.
    EXPECT_EQ(word(0), bytes.size() - 4);
    Seen item{word(2), false, std::string(bytes.substr(4))};
    if (item.type == 8003) {
      // An envelope's payload is the inner type, the origin and the inner payload. Only the first
      // two spaces are separators; the rest is kept as it is, including its own spaces. "8011 7
      // abc" becomes type 8011 with payload "abc".
      const std::size_t first = item.payload.find(' ');
      const std::size_t second = item.payload.find(' ', first + 1);
      EXPECT_EQ(item.payload.substr(first + 1, second - first - 1), std::to_string(kOwnId));
      item = Seen{static_cast<std::uint16_t>(std::stoi(item.payload.substr(0, first))), true,
                  item.payload.substr(second + 1)};
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::uint16_t> types(const std::vector<Seen>& frames) {
  std::vector<std::uint16_t> out;
  for (const Seen& frame : frames) {
    out.push_back(frame.type);
  }
  return out;
}

// Reads the payload as UTF-8, so text from a CP932 link has to be converted first. An undecodable
// payload gives an empty list, which fails a comparison with the expected fields.
std::vector<std::string> fields(const Seen& frame) {
  return decode_payload_tokens(true, frame.payload).value_or(std::vector<std::string>{});
}

// Keeps the order of the burst, so tests can use the result to check the sequence within one type.
std::vector<Seen> of_type(const std::vector<Seen>& frames, std::uint16_t type) {
  std::vector<Seen> out;
  for (const Seen& frame : frames) {
    if (frame.type == type) {
      out.push_back(frame);
    }
  }
  return out;
}

// Only the first byte varies and the others are zero, so two ids are equal exactly when their
// numbers are.
AccountId account_id(std::uint8_t n) {
  AccountId id{};
  id[0] = n;
  return id;
}

// Each call uses the same key. Secrets sealed in account() can therefore be opened with the cipher
// that full_snapshot() puts into the data.
ApplicationCipher cipher() {
  return *ApplicationCipher::from_key(std::string(kApplicationSecretBytes, 'k'));
}

LinkSyncAccount account(std::uint8_t n, std::string name) {
  LinkSyncAccount row;
  row.id = account_id(n);
  row.username = std::move(name);
  // The password is derived from the name, "pw-Ann" for Ann, which lets the row tests work out the
  // expected credential. It reads row.username because name has been moved from by now.
  row.password_ciphertext = *seal_secret(cipher(), "pw-" + row.username);
  row.level = 1;
  return row;
}

// A number ties the user to the account with that id and clears the login text. Without one the
// user counts as unregistered, and its user state doesn't depend on an account row being sent.
LifecycleSnapshot local_user(std::string name, std::optional<std::uint8_t> registered = {}) {
  LifecycleSnapshot user;
  user.name = std::move(name);
  user.level = 1;
  user.client = "client";
  user.login_text = "plain";
  if (registered) {
    user.account = account_id(*registered);
    user.login_text.clear();
  }
  return user;
}

ServerPublication far_server() {
  ServerPublication publication = testing::runtime_test_publication("far.example", kFarId, kOwnId);
  // The alias is what gives this publication its own 8029 frame besides the 8011.
  publication.alias = "far";
  return publication;
}

// One of everything: a publication, a ban, a block rule, two accounts (the first online),
// a local user on it, a remote user behind the published server and one channel.
InitialSyncData full_snapshot() {
  InitialSyncData data;
  data.snapshot.cipher = cipher();
  // Ann's row has the id that her online entry below refers to. Tests that replace the rows must
  // keep such pairs together, because a registered user whose row isn't sent loses the user state
  // too.
  data.snapshot.accounts.rows = {account(1, "Ann"), account(2, "Bea")};
  data.snapshot.bans.rows = {LinkBanRow{.admin = "op", .reason = "spam", .user_mask = "bad"}};
  data.snapshot.filename_blocks = {"*.exe"};
  data.snapshot.online = {local_user("Ann", 1)};
  // Generation 9 isn't the peer's and handle 20 is published by far_server(), so Cid passes both
  // conditions for being sent.
  data.snapshot.remote = {remote_entry("Cid", 9, kFarId)};
  data.snapshot.channels = {ChannelSyncEntry{.name = "#room", .members = {"Ann", "Cid"}}};
  // These two figures become the first and the last field of the closing 214 frame.
  data.snapshot.online_users = 1;
  data.snapshot.session_capacity = 100;
  return data;
}

InitialSyncPlanInputs inputs_for(LinkDialect dialect, bool inbound) {
  InitialSyncPlanInputs inputs;
  // Kestrum is the one dialect given UTF-8 here. The headers must stay big-endian, because seen()
  // reads them that way.
  inputs.form = SyncFrameForm{dialect, dialect == LinkDialect::Kestrum, true, 65535, kOwnId};
  inputs.inbound = inbound;
  inputs.peer_generation = kPeerGeneration;
  // Wide enough for the plans in this file, so a limit comes into play only where a test lowers
  // budget.unit.
  inputs.budget = SyncBudget{10000, 1U << 30U, true, true, true};
  inputs.own_name = "here.example";
  inputs.own_alias = "here";
  return inputs;
}

std::vector<Seen> planned(const InitialSyncData& data, const InitialSyncPlanInputs& inputs,
                          std::vector<ServerPublication> publications = {far_server()}) {
  const auto plan = plan_initial_sync(data, publications, inputs);
  // Records the failure without ending the test. The empty list returned in that case avoids
  // reading a plan that isn't there.
  EXPECT_TRUE(plan.has_value());
  return plan ? seen(plan->frames) : std::vector<Seen>{};
}

TEST(InitialSyncPlan, SectionsFollowTheSideAndTheDialect) {
  using Types = std::vector<std::uint16_t>;
  struct Case {
    const char* name;
    LinkDialect dialect;
    bool inbound;
    Types expected;
  };
  // With the full snapshot, 8011 is the publication and the two 8029 are the aliases. 8023, 8031
  // and 8025 are markers that open the ban, block-rule and account sections, followed by one 8024,
  // one 8032 and two 8026. Ann and Cid then give two 8012, the room one 8008 and two 400, and 214
  // ends the burst.
  const std::vector<Case> cases{
      {"dialling a Kestrum peer: registered rows, no bans or rules", LinkDialect::Kestrum, false,
       {8011, 8029, 8029, 8025, 8026, 8026, 8012, 8012, 8008, 400, 400, 214}},
      {"dialling a RozuzUdo23 peer: no bans, rules or registered rows", LinkDialect::RozuzUdo23,
       false, {8011, 8029, 8029, 8012, 8012, 8008, 400, 400, 214}},
      {"accepting a RozuzUdo24 peer: every section", LinkDialect::RozuzUdo24, true,
       {8011, 8029, 8029, 8023, 8024, 8031, 8032, 8025, 8026, 8026, 8012, 8012, 8008, 400, 400,
        214}},
      {"accepting a RozuzUdo23 peer: no block rules", LinkDialect::RozuzUdo23, true,
       {8011, 8029, 8029, 8023, 8024, 8025, 8026, 8026, 8012, 8012, 8008, 400, 400, 214}},
  };
  const InitialSyncData data = full_snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seen> frames = planned(data, inputs_for(c.dialect, c.inbound));
    EXPECT_EQ(types(frames), c.expected);
    for (const Seen& frame : frames) {
      // These types go out bare, and all others in the burst must be wrapped. The snapshot has no
      // voices, so 8009 doesn't turn up in this test.
      const bool direct = frame.type == 8008 || frame.type == 8009 || frame.type == 8012;
      EXPECT_EQ(frame.enveloped, !direct) << frame.type;
    }
  }
}

TEST(InitialSyncPlan, TheOwnAliasFollowsThePublicationsAndStatisticsCloseTheBurst) {
  InitialSyncData data = full_snapshot();
  data.snapshot.shares = ShareVisibleTotals{12, 3400};
  const std::vector<Seen> frames = planned(data, inputs_for(LinkDialect::Kestrum, false));
  // The indexes below need at least three frames; ASSERT stops the test before they could run past
  // the end.
  ASSERT_GE(frames.size(), 3U);
  EXPECT_EQ(fields(frames[1]), (std::vector<std::string>{"far.example", "far", "0"}));
  EXPECT_EQ(fields(frames[2]), (std::vector<std::string>{"here.example", "here", "0"}));
  // One user online, 12 and 3400 from the share totals set above, and the capacity of 100.
  EXPECT_EQ(frames.back().payload, "1 12 3400 100");
}

TEST(InitialSyncPlan, UsersOfThePeerAndUnpublishedServersAreNotSentBack) {
  InitialSyncData data = full_snapshot();
  // FromPeer carries the peer's generation, Lost sits on handle 31, which isn't published, and
  // "ann" is a sendable remote user whose nick differs from the local Ann only in case.
  data.snapshot.remote = {remote_entry("Cid", 9, kFarId),
                          remote_entry("FromPeer", static_cast<std::int64_t>(kPeerGeneration), 30),
                          remote_entry("Lost", 9, 31), remote_entry("ann", 9, kFarId)};
  data.snapshot.channels = {ChannelSyncEntry{.name = "#room", .members = {"Ann", "FromPeer", "Cid"}}};
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> users;
  };
  // Only a Kestrum peer holds two entries of one nick.
  for (const Case& c : {Case{LinkDialect::Kestrum, {"Ann", "Cid", "ann"}},
                        Case{LinkDialect::RozuzUdo24, {"Ann", "Cid"}}}) {
    const std::vector<Seen> frames = planned(data, inputs_for(c.dialect, false));
    std::vector<std::string> users;
    for (const Seen& state : of_type(frames, 8012)) {
      users.push_back(fields(state)[0]);
    }
    EXPECT_EQ(users, c.users);
    std::vector<std::string> members;
    for (const Seen& member : of_type(frames, 400)) {
      members.push_back(fields(member)[0]);
    }
    // FromPeer is listed in the room but must vanish from its members too, or the peer would be
    // told of a member it got no user state for. The second "ann" adds no member either.
    EXPECT_EQ(members, (std::vector<std::string>{"Ann", "Cid"}));
  }
}

TEST(InitialSyncPlan, GuildUsersGoUnderTheirQualifiedNamesWithTheirPublicChannels) {
  InitialSyncData data = full_snapshot();
  // The second user collides with the remote Cid in another letter case and must yield to it, so
  // "shadow" never shows up as a client.
  data.snapshot.guild.users = {PresentedGuildUser{"Kay(nw)", "guild client", 5, 1700000000, true, 3},
                               PresentedGuildUser{"cid", "shadow", 1, 1, false, 0}};
  // Kay sits in #room (the snapshot's channel, named in another case) and in a channel
  // the snapshot does not hold; the second user's name is already a remote user's.
  data.snapshot.guild.channels = {{"Kay(nw)", "#ROOM"}, {"Kay(nw)", "#elsewhere"}, {"cid", "#room"}};
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> users;   // the 8012 names, in order
    std::vector<std::string> members; // the 400 names of #room
  };
  const std::vector<Case> cases{
      {LinkDialect::Kestrum, {"Ann", "Cid", "Kay(nw)"}, {"Ann", "Cid", "Kay(nw)"}},
      {LinkDialect::RozuzUdo24, {"Ann", "Cid", "Kay(nw)"}, {"Ann", "Cid", "Kay(nw)"}},
      // Older dialects are never told of users this server speaks for.
      {LinkDialect::RozuzUdo23, {"Ann", "Cid"}, {"Ann", "Cid"}},
      {LinkDialect::Vantrel, {"Ann", "Cid"}, {"Ann", "Cid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    // The side that dialled must make no difference to guild users.
    for (const bool inbound : {false, true}) {
      const std::vector<Seen> frames = planned(data, inputs_for(c.dialect, inbound));
      std::vector<std::string> users;
      for (const Seen& state : of_type(frames, 8012)) {
        users.push_back(fields(state)[0]);
        if (users.back() == "Kay(nw)") {
          const std::vector<std::string> record = fields(state);
          // The checks below read up to index 16, so the record needs 17 fields.
          ASSERT_GE(record.size(), 17U);
          // No credential, level 1, no address, its shares, this server as its own,
          // cloaked, its login time.
          EXPECT_EQ((std::vector<std::string>{record[1], record[2], record[3], record[4]}),
                    (std::vector<std::string>{"", "guild client", "1", "0"}));
          EXPECT_EQ((std::vector<std::string>{record[13], record[14], record[15], record[16]}),
                    (std::vector<std::string>{"5", std::to_string(kOwnId), "2", "1700000000"}));
        }
      }
      EXPECT_EQ(users, c.users);
      std::vector<std::string> members;
      for (const Seen& member : of_type(frames, 400)) {
        members.push_back(fields(member)[0]);
      }
      // The 400 frames are collected for all channels, so a membership sent for "#elsewhere" would
      // show up here as a second "Kay(nw)".
      EXPECT_EQ(members, c.members);
      // "#ROOM" has to join the existing room rather than define another one, and "#elsewhere"
      // gets no definition.
      EXPECT_EQ(of_type(frames, 8008).size(), 1U);
    }
  }
}

TEST(InitialSyncPlan, GrantsGoOnlyToMembersBelowModerator) {
  InitialSyncData data = full_snapshot();
  LifecycleSnapshot moderator = local_user("Mod");
  // Level 2 is the moderator level. Mod is listed as an operator of the room but needs no grant,
  // while Ann at level 1 does.
  moderator.level = 2;
  LifecycleSnapshot voiced = local_user("Vee");
  data.snapshot.online = {local_user("Ann", 1), moderator, voiced};
  // The lists are spelled in another case than the members, so grants have to be matched to nicks
  // regardless of case.
  data.snapshot.channels = {ChannelSyncEntry{.name = "#room",
                                             .operators = {"mod", "ann"},
                                             .voices = {"VEE"},
                                             .members = {"Ann", "Mod", "Vee"},
                                             .modes = 4}};
  const std::vector<Seen> frames = planned(data, inputs_for(LinkDialect::Kestrum, false));
  std::vector<std::pair<std::uint16_t, std::string>> channel_section;
  for (const Seen& frame : frames) {
    if (frame.type == 400 || frame.type == 8009 || frame.type == 8010) {
      // The nick is the first field of a 400 but the second field of 8009 and 8010.
      channel_section.emplace_back(frame.type, fields(frame)[frame.type == 400 ? 0 : 1]);
    }
  }
  // A grant comes straight after the 400 of its member, so the peer already knows the member when
  // the grant arrives. Mod's 400 is followed by none.
  EXPECT_EQ(channel_section, (std::vector<std::pair<std::uint16_t, std::string>>{
                                 {400, "Ann"}, {8010, "Ann"}, {400, "Mod"}, {400, "Vee"}, {8009, "Vee"}}));
  const std::vector<Seen> definition = of_type(frames, 8008);
  ASSERT_EQ(definition.size(), 1U);
  // A Kestrum peer is told the lists whole too: the operators, the voices, the bans.
  EXPECT_EQ(fields(definition[0]),
            (std::vector<std::string>{"#room", "0", "", "100", "1", "4", "kestrum-ext1", "0", "",
                                      "mod ann", "VEE", ""}));
}

TEST(InitialSyncPlan, TheFrameBudgetIsCheckedBeforeAnyFrame) {
  // Dialling a RozuzUdo23 peer: no registered batch that could make room by going.
  const InitialSyncData data = full_snapshot();
  InitialSyncPlanInputs inputs = inputs_for(LinkDialect::RozuzUdo23, false);
  const std::vector<ServerPublication> publications{far_server()};
  // The plan under the wide budget supplies the exact frame count, so the two limits below stay
  // right when the snapshot grows.
  const auto whole = plan_initial_sync(data, publications, inputs);
  ASSERT_TRUE(whole.has_value());

  inputs.budget.unit = whole->frames.size();
  EXPECT_TRUE(plan_initial_sync(data, publications, inputs).has_value()) << "the limit itself fits";

  // One frame short must refuse the whole plan rather than shorten it. The capture starts after
  // the successful plan, so the single line belongs to the refusal.
  inputs.budget.unit = whole->frames.size() - 1;
  testing::CapturedLines lines;
  const auto refused = plan_initial_sync(data, publications, inputs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "initial-sync-frame-limit");
  EXPECT_EQ(lines.lines, std::vector<std::string>{
                             "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-frame-limit\n"});
}

TEST(InitialSyncPlan, ACutBatchKeepsTheOnlineAccountsRows) {
  InitialSyncData data = full_snapshot();
  data.snapshot.accounts.rows = {account(1, "Ann"), account(2, "Bea"), account(3, "Cat"),
                                 account(4, "Dee")};
  // The online order, Dee before Bea, is the reverse of the account order, which shows that the
  // rows decide who gets the last place.
  data.snapshot.online = {local_user("Dee", 4), local_user("Bea", 2)};
  data.snapshot.remote.clear();
  data.snapshot.channels.clear();
  InitialSyncPlanInputs inputs = inputs_for(LinkDialect::Kestrum, false);
  // 2 for the publication, the own alias and 214, the two online users, the marker: 7;
  // one place left for a row.
  inputs.budget.unit = 8;
  testing::CapturedLines lines;
  const std::vector<Seen> frames = planned(data, inputs);
  std::vector<std::string> rows;
  for (const Seen& row : of_type(frames, 8026)) {
    rows.push_back(fields(row)[0]);
  }
  EXPECT_EQ(rows, std::vector<std::string>{"Bea"}) << "the first online account in row order";
  const std::vector<Seen> states = of_type(frames, 8012);
  ASSERT_EQ(states.size(), 1U) << "an online user whose row was cut gets no user state";
  EXPECT_EQ(fields(states[0])[0], "Bea");
  // Four accounts and one row sent leave three: Ann, Cat and Dee.
  EXPECT_EQ(lines.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                                                  "error_id=registered-account-skipped "
                                                  "reason=frame-budget count=3\n"});

  // The accounts the snapshot's row bound left out count too, and the follow-up passes
  // over the one row that went.
  data.snapshot.accounts.cut = true;
  data.snapshot.accounts.left_out = 91904;
  testing::CapturedLines cut_lines;
  const std::vector<ServerPublication> publications{far_server()};
  const std::expected<InitialSyncPlan, std::string_view> plan = plan_initial_sync(data, publications, inputs);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->accounts.has_value());
  // 91904 accounts left out by the snapshot plus the three cut here make 91907.
  EXPECT_EQ(plan->accounts->left_out, 91907U);
  // Lists the accounts whose rows went out, so a follow-up can pass over them. Dee is missing
  // although online, because the row was cut.
  EXPECT_EQ(plan->accounts->handled, std::vector<AccountId>{account_id(2)});
  EXPECT_EQ(cut_lines.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                                                      "error_id=registered-account-skipped "
                                                      "reason=frame-budget count=91907\n"});
  // With room for every row, the row bound's cut alone is told.
  InitialSyncPlanInputs roomy = inputs;
  // All four rows fit into 100 frames, so nothing is added to the snapshot's 91904 and handled
  // holds all four.
  roomy.budget.unit = 100;
  testing::CapturedLines roomy_lines;
  const std::expected<InitialSyncPlan, std::string_view> whole = plan_initial_sync(data, publications, roomy);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->accounts->left_out, 91904U);
  EXPECT_EQ(whole->accounts->handled.size(), 4U);
  EXPECT_EQ(roomy_lines.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                                                        "error_id=registered-account-skipped "
                                                        "reason=frame-budget count=91904\n"});
  // Put back so that the count of the strict plan comes from the four rows alone.
  data.snapshot.accounts.cut = false;
  data.snapshot.accounts.left_out = 0;

  // A link that is not tolerant sends no rows rather than some.
  InitialSyncPlanInputs strict = inputs_for(LinkDialect::RozuzUdo24, true);
  // The budget is still 8, so this gives 10: the seven fixed frames, two more markers and one row.
  // Clearing the bans and block rules below leaves just their markers. One row would fit, yet the
  // strict link must send none.
  strict.budget.unit = inputs.budget.unit + 2; // its ban and block-rule markers
  data.snapshot.bans.rows.clear();
  data.snapshot.filename_blocks.clear();
  testing::CapturedLines strict_lines;
  const std::expected<InitialSyncPlan, std::string_view> strict_plan = plan_initial_sync(data, publications, strict);
  ASSERT_TRUE(strict_plan.has_value());
  EXPECT_TRUE(of_type(seen(strict_plan->frames), 8026).empty());
  EXPECT_EQ(strict_plan->accounts->left_out, 4U) << "every account is left out";
  EXPECT_TRUE(strict_plan->accounts->handled.empty());
  ASSERT_FALSE(strict_lines.lines.empty());
  // Only the first line is compared; the test leaves open whether others follow.
  EXPECT_EQ(strict_lines.lines[0],
            "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-preflight-failed\n");
}

TEST(InitialSyncPlan, BanRowsInTheFormOfTheDialect) {
  InitialSyncData data = full_snapshot();
  // The first row has every field set and an address mask of nothing but wildcards, the second has
  // no user mask and no reason, and the third is an IPv6 range.
  data.snapshot.bans.rows = {
      LinkBanRow{.admin = "op", .reason = "two words", .user_mask = "bad", .address_mask = "*.*.*",
                 .banned_at = 10, .expires_at = 20, .last_attempt = 15, .tries = 2},
      LinkBanRow{.admin = "op", .address_mask = "1.2.3.4", .banned_at = 11},
      LinkBanRow{.admin = "op", .reason = "v6", .address_mask = "2001:db8::/32"},
  };
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> payloads;
  };
  // The long form is mask, admin, set, expiry, last attempt, an empty field, tries and reason. An
  // absent user mask and the all-wildcard address both become "*", and text with spaces or no text
  // is quoted. RozuzUdo23 gets the short form, with the reason unquoted at the end and nothing
  // there when it is empty. The IPv6 row goes to Kestrum alone.
  const std::vector<Case> cases{
      {LinkDialect::RozuzUdo24,
       {"bad!* op 10 20 15 \"\" 2 \"two words\"", "*!1.2.3.4 op 11 0 0 \"\" 0 \"\""}},
      {LinkDialect::RozuzUdo23, {"bad!* op 10 20 two words", "*!1.2.3.4 op 11 0"}},
      {LinkDialect::Kestrum,
       {"bad!* op 10 20 15 \"\" 2 \"two words\"", "*!1.2.3.4 op 11 0 0 \"\" 0 \"\"",
        "*!2001:db8::/32 op 0 0 0 \"\" 0 v6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    std::vector<std::string> payloads;
    // The plan is made for the accepting side, since the dialling side sends no ban rows.
    for (const Seen& row : of_type(planned(data, inputs_for(c.dialect, true)), 8024)) {
      payloads.push_back(row.payload);
    }
    EXPECT_EQ(payloads, c.payloads);
  }
}

TEST(InitialSyncPlan, UserStatesAreClampedToTheDialect) {
  InitialSyncData data = full_snapshot();
  LifecycleSnapshot big = local_user("Big");
  big.level = 5;
  // Each figure exceeds a limit: 70000 is above 65535, 4000000000 above 2147483647 and -40000
  // below -32768. RozuzUdo24 clamps all three to 16 bits, the other two dialects just the
  // downloads.
  big.total_uploads = 70000;
  big.total_downloads = 4000000000;
  big.status_third = -40000;
  data.snapshot.online = {big};
  data.snapshot.accounts.rows.clear();
  NetworkUserView first = remote_entry("Cid", 9, kFarId);
  first.shared_files = 5;
  first.transfers.current_uploads = 1;
  // The same nick in another case, on the same server but from another generation. Outside Kestrum
  // the figures of both entries are added up, 1 + 2 = 3 uploads and 5 + 7 = 12 files, while
  // Kestrum gets Cid's own 1 and 5.
  NetworkUserView second = remote_entry("cid", 11, kFarId);
  second.shared_files = 7;
  second.transfers.current_uploads = 2;
  data.snapshot.remote = {first, second};
  data.snapshot.channels.clear();
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> big; // fields 7, 8, 11 and from 18 on
    std::string cid_sums;         // fields 9 and 14 of the first remote user
  };
  const std::vector<Case> cases{
      {LinkDialect::RozuzUdo24, {"65535", "65535", "-32768"}, "3 12"},
      {LinkDialect::Vantrel, {"70000", "2147483647", "-40000", "0", "1", "0", "0", "", "0"}, "3 12"},
      {LinkDialect::Kestrum, {"70000", "2147483647", "-40000", "0", "kestrum-ext1"}, "1 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    const std::vector<Seen> states = of_type(planned(data, inputs_for(c.dialect, false)), 8012);
    // Big and both remote entries. Here neither remote one hides the other, in contrast to a
    // remote nick that a local user holds.
    ASSERT_EQ(states.size(), 3U);
    const std::vector<std::string> f = fields(states[0]);
    std::vector<std::string> picked{f[6], f[7], f[10]};
    // Takes the fields from the 18th on, but no more than the case expects. RozuzUdo24 lists three
    // values, so its tail isn't looked at, and for Kestrum the check ends at the extension marker.
    for (std::size_t i = 17; i < f.size() && picked.size() < c.big.size(); ++i) {
      picked.push_back(f[i]);
    }
    EXPECT_EQ(picked, c.big);
    EXPECT_EQ(f[14], std::to_string(kOwnId));
    const std::vector<std::string> cid = fields(states[1]);
    EXPECT_EQ(cid[8] + " " + cid[13], c.cid_sums);
    EXPECT_EQ(cid[14], std::to_string(kFarId));
  }
}

TEST(InitialSyncPlan, RegisteredRowsInTheFormOfTheDialect) {
  InitialSyncData data = full_snapshot();
  // Nearly every figure is different, so a field in the wrong place changes the payload.
  LinkSyncAccount ann = account(1, "Ann");
  // The counters at the sizes a long-lived account reaches, the largest one a row holds.
  ann.counters = {.downloads = 3000000000,
                  .uploads = std::numeric_limits<std::int64_t>::max(),
                  .last_ipv4 = 3232235777,
                  .last_seen = 1700000000,
                  .state_bits = 0x35};
  ann.created = 100;
  ann.created_by = "admin";
  ann.last_set_by = "op";
  ann.changed_at = 1700000000123;
  ann.claimed_at = 7;
  ann.registered_at = 100123;
  data.snapshot.accounts.rows = {ann};
  data.snapshot.online.clear();
  // Vantrel gets the balance 42 without its time, Kestrum gets both, and the two RozuzUdo forms
  // have no place for either.
  data.point_balances[account_id(1)] = StoredPointBalance{42, 1700000000000};
  const std::string credential(encode_link_credential_text("pw-Ann", false));
  // The level, the two transfer counters, the last address and the last time seen open the row in
  // every dialect, and the 64-bit values must arrive unshortened.
  const std::string counters = "1 3000000000 9223372036854775807 3232235777 1700000000";
  struct Case {
    LinkDialect dialect;
    std::string after_credential;
  };
  // The state bits 0x35 are 53 in the two newer forms, while RozuzUdo23 and Vantrel get 5, without
  // the bits 0x30. The four dashes in the Kestrum row are the activity fields, since no activity
  // is stored for this account.
  const std::vector<Case> cases{
      {LinkDialect::RozuzUdo23, counters + " 5"},
      {LinkDialect::Vantrel, counters + " 5 42 0 0 0"},
      {LinkDialect::RozuzUdo24, counters + " 53 100 admin op"},
      {LinkDialect::Kestrum, counters + " 53 100 admin op 42 - - - - 1700000000000 1700000000123 7 100123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    const std::vector<Seen> rows = of_type(planned(data, inputs_for(c.dialect, true)), 8026);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].payload, "Ann " + credential + " " + c.after_credential);
  }
}

TEST(InitialSyncPlan, KestrumRowsCarryTheOnlineRateAsPlainDecimals) {
  InitialSyncData data = full_snapshot();
  data.snapshot.accounts.rows = {account(1, "Ann")};
  data.snapshot.online.clear();
  const std::string credential(encode_link_credential_text("pw-Ann", false));
  struct Case {
    const char* name;
    std::optional<double> rate;
    std::int64_t stored_flag;
    std::string activity; // the four activity fields
  };
  // The rate decides over the three fields up to the 99: without a usable rate all of them become
  // dashes, and the address still goes out. The flag counts as online only when it is exactly 1,
  // so 2 is sent as 0.
  const std::vector<Case> cases{
      {"a half", 0.5, 1, "0.5 1 99 2001:db8::1"},
      {"a whole rate has no point", 3.0, 1, "3 1 99 2001:db8::1"},
      {"never in exponent form", 1e-7, 1, "0.0000001 1 99 2001:db8::1"},
      {"offline", 0.5, 0, "0.5 0 99 2001:db8::1"},
      {"a stored flag other than 1 is offline", 0.5, 2, "0.5 0 99 2001:db8::1"},
      {"no rate", std::nullopt, 1, "- - - 2001:db8::1"},
      {"a rate that is not a number", std::numeric_limits<double>::quiet_NaN(), 1,
       "- - - 2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is overwritten in each round, so no case sees the activity of the one before.
    data.activity[account_id(1)] =
        RegisteredAccountActivity{"2001:db8::1", c.rate, c.stored_flag, 99};
    const std::vector<Seen> rows =
        of_type(planned(data, inputs_for(LinkDialect::Kestrum, true)), 8026);
    ASSERT_EQ(rows.size(), 1U);
    // Before the activity stand level 1, zeroed counters, bits and creation time, two empty names
    // and a balance of 0. After it come the four times, all 0.
    EXPECT_EQ(rows[0].payload,
              "Ann " + credential + " 1 0 0 0 0 0 0 \"\" \"\" 0 " + c.activity + " 0 0 0 0");
  }
}

TEST(InitialSyncPlan, AnUnsendableAccountCostsItsRowOrTheBatch) {
  InitialSyncData data = full_snapshot();
  LinkSyncAccount broken = account(3, "Bad");
  // No sealed secret, so the password can't be recovered and no credential can be built for the
  // row.
  broken.password_ciphertext = "too short";
  data.snapshot.accounts.rows = {account(1, "Ann"), broken};
  {
    // The block ends this capture before the next one starts, so each holds the lines of its own
    // plan.
    testing::CapturedLines lines;
    const std::vector<Seen> frames = planned(data, inputs_for(LinkDialect::Kestrum, false));
    EXPECT_EQ(of_type(frames, 8026).size(), 1U);
    EXPECT_EQ(lines.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                                                    "error_id=registered-account-skipped "
                                                    "reason=unsendable count=1\n"});
  }
  testing::CapturedLines lines;
  const std::vector<Seen> frames = planned(data, inputs_for(LinkDialect::RozuzUdo24, true));
  // Even the opening marker is missing: the batch is dropped as a whole, not sent empty. Ann's own
  // row was fine, but she loses it and with it her user state.
  EXPECT_TRUE(of_type(frames, 8025).empty());
  const std::vector<Seen> states = of_type(frames, 8012);
  ASSERT_EQ(states.size(), 1U) << "a registered user whose row is not sent gets no user state";
  EXPECT_EQ(fields(states[0])[0], "Cid");
  EXPECT_EQ(lines.lines, std::vector<std::string>{
                             "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-preflight-failed\n"});
}

TEST(InitialSyncPlan, AnInvalidChannelNameRefusesTheSyncSilently) {
  InitialSyncData data = full_snapshot();
  // A single bad name refuses the entire plan, though "#room" before it is valid.
  data.snapshot.channels.push_back(ChannelSyncEntry{.name = std::string(33, 'c')});
  testing::CapturedLines lines;
  const std::vector<ServerPublication> publications;
  const auto refused = plan_initial_sync(data, publications, inputs_for(LinkDialect::Kestrum, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "initial-sync-unencodable");
  // Unlike the frame limit, this refusal is reported through the returned error alone.
  EXPECT_TRUE(lines.lines.empty());
}

TEST(InitialSyncPlan, NicksCompareInUnicodeCaseAndChannelNamesMustBeLinkNames) {
  // Greek capitals and their small forms ("\xce\x91"/"\xce\xb1" alpha, "\xce\xa9"/"\xcf\x89"
  // omega): letters outside ASCII that CP932 links can carry too.
  InitialSyncData data = full_snapshot();
  // The local nick and the second remote one are the same word with the cases swapped, so a
  // comparison that folds ASCII alone would treat them as two users.
  data.snapshot.online = {local_user("Ann", 1), local_user("\xce\xa9mega")};
  data.snapshot.remote = {remote_entry("Cid", 9, kFarId), remote_entry("\xcf\x89MEGA", 9, kFarId),
                          remote_entry("\xce\xb1lan", 9, kFarId)};
  // Both grant lists use the opposite case of the members, so matching them takes the same Unicode
  // folding as the nicks.
  data.snapshot.channels = {ChannelSyncEntry{.name = "#room",
                                             .operators = {"\xce\x91LAN"},
                                             .voices = {"\xcf\x89mega"},
                                             .members = {"\xce\xb1lan", "\xce\xa9mega"},
                                             .modes = 4}};
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> users;
  };
  // A peer of another dialect holds one entry per nick: a local user's nick hides the
  // remote one in any letter case.
  for (const Case& c :
       {Case{LinkDialect::Kestrum, {"Ann", "\xce\xa9mega", "Cid", "\xcf\x89MEGA", "\xce\xb1lan"}},
        Case{LinkDialect::RozuzUdo24, {"Ann", "\xce\xa9mega", "Cid", "\xce\xb1lan"}}}) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    const InitialSyncPlanInputs inputs = inputs_for(c.dialect, false);
    // Brings the nick to UTF-8 before it is split into fields, so one expected list serves both
    // dialects. It works on a copy, and a frame with too few fields gives "?" instead of reading
    // past the end.
    const auto nick_of = [&](const Seen& frame, std::size_t field) {
      Seen text = frame;
      if (!inputs.form.utf8) {
        text.payload = encoding::decode_cp932_lossy(frame.payload);
      }
      const std::vector<std::string> all = fields(text);
      return all.size() > field ? all[field] : std::string("?");
    };
    const std::vector<Seen> frames = planned(data, inputs);
    std::vector<std::string> users;
    for (const Seen& state : of_type(frames, 8012)) {
      users.push_back(nick_of(state, 0));
    }
    EXPECT_EQ(users, c.users);
    std::vector<std::pair<std::uint16_t, std::string>> channel_section;
    for (const Seen& frame : frames) {
      if (frame.type == 400 || frame.type == 8009 || frame.type == 8010) {
        channel_section.emplace_back(frame.type, nick_of(frame, frame.type == 400 ? 0 : 1));
      }
    }
    // The same for both dialects: each member once, followed by its grant, even where the Kestrum
    // peer holds two users of the omega nick.
    EXPECT_EQ(channel_section, (std::vector<std::pair<std::uint16_t, std::string>>{
                                   {400, "\xce\xb1lan"},
                                   {8010, "\xce\xb1lan"},
                                   {400, "\xce\xa9mega"},
                                   {8009, "\xce\xa9mega"}}));
  }

  // The limit counts bytes with the leading "#": one plus 31 is accepted, one plus 32 is not. The
  // name with the NUL needs its length given, because the string would otherwise end before it.
  const struct {
    const char* what;
    std::string name;
    bool sent;
  } names[] = {
      {"32 bytes", "#" + std::string(31, 'c'), true},
      {"33 bytes", "#" + std::string(32, 'c'), false},
      {"empty", "", false},
      {"a line feed", "#a\nb", false},
      {"a carriage return", "#a\rb", false},
      {"a NUL", std::string("#a\0b", 4), false},
  };
  const std::vector<ServerPublication> publications;
  for (const auto& c : names) {
    SCOPED_TRACE(c.what);
    // A fresh snapshot per case, so a refused name can't spoil the cases after it.
    InitialSyncData named = full_snapshot();
    named.snapshot.channels.push_back(ChannelSyncEntry{.name = c.name});
    testing::CapturedLines lines;
    EXPECT_EQ(plan_initial_sync(named, publications, inputs_for(LinkDialect::Kestrum, false))
                  .has_value(),
              c.sent);
    EXPECT_TRUE(lines.lines.empty());
  }
}

} // namespace
} // namespace initial_sync_plan_test
} // namespace kestrum
