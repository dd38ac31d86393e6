/*
 * Sends transfer requests and their answers through a small world of terminals and checks both
 * ends: the reply to the sender and the frames, link messages or guild messages that leave for the
 * other side. A request first has to pass the gates, such as user level, channel membership,
 * points, consent and flood limit, and then travels to a local terminal, a linked server or a
 * guild peer. The optional parts of the context are filled in by a test just before its request,
 * so a fresh world has none of those set by another case. Taking frames empties a terminal's
 * queue, which is why later checks see just the later messages.
 */
#include "delivery/transfers/transfer_request.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "extension/punch_tracker.hpp"
#include "extension/xkp_session_flags.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "protocol/frames/session_text.hpp"
#include "server/delivery/transfer_fixture.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Two different public addresses, so that a case can place its users behind the same one or behind
// separate ones.
constexpr Ipv4Octets kPublicA{8, 8, 8, 8};
constexpr Ipv4Octets kPublicB{1, 1, 1, 1};

// Refuses every download, telling the credit one channel message earns.
class RefusingPoints final : public TransferPointsHook {
public:
  boost::asio::awaitable<std::optional<std::int64_t>> check_download(std::string) override {
    // The value has to agree with the 5 given to render_points_refusal in the table test, or the
    // expected texts no longer match.
    co_return 5;
  }
};

class BlockingConsent final : public TransferConsentGate {
public:
  std::string blocked; // folded nick
  // Only the argument is folded before the comparison, so blocked must be set in folded form
  // already.
  bool blocks_transfer(std::string_view nick) const override { return nick_key(nick) == blocked; }
};

// Some renderers return an optional text. Unwrapping it here lets the table hold plain strings.
std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

TEST(TransferRequest, RefusalsAnswerTheirFailureCode) {
  // The expected texts come from the renderers, so a change of wording does not touch the table.
  // The final true asks for the same UTF-8 text form throughout.
  const std::string leech = text_or_empty(render_transfer_leech(ProtocolLanguage::English, "Leech", true));
  const std::string no_channel = render_membership_gate(ProtocolLanguage::English, true);
  const std::string firewall = text_or_empty(render_transfer_firewall(ProtocolLanguage::English, true));
  const std::string own = text_or_empty(render_transfer_own_share(ProtocolLanguage::English, true));
  const std::string points = text_or_empty(render_points_refusal(ProtocolLanguage::English, 5, 0, true));
  // The third argument is what separates the two points texts: 0 belongs to the plain download
  // (203), 1 to the firewalled one (500).
  const std::string points_firewall =
      text_or_empty(render_points_refusal(ProtocolLanguage::English, 5, 1, true));
  // Most refusals start by handing the request's own nick and file name back under type 609,
  // followed by the reason as a 404.
  const DecodedFrame echo{609, "sam \"f.mp3\""};

  struct Case {
    const char* what;
    TestLogin sender;
    std::optional<TestLogin> sharer;
    std::uint16_t type = 203;
    std::string payload = "sam \"f.mp3\"";
    // Set-up of the world before the request.
    std::function<void(TransferWorld&, const TestTerminal& sender)> prepare{};
    // Compared as a whole, so number and order of the frames count, not just the reason.
    Frames reply;
  };
  // The shape of the reply varies with the cause. An absent sharer gives 206 and a 404, a consent
  // block gives the 609 without any reason, and a failed upload answer (608) gives the 404 alone.
  const Case cases[] = {
      {"a Leech may not ask for a download",
       {.name = "dan", .level = UserLevel::Leech},
       TestLogin{.name = "sam"},
       203,
       "sam \"f.mp3\"",
       {},
       {echo, {404, leech}}},
      {"a download without a channel while the membership gate is on",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       203,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         ForceEnterSettings settings;
         settings.membership_gate_enabled = true;
         world.context->force_enter.emplace(settings);
         // An empty membership source means the sender is in no channel. The gate needs both this
         // and the setting above.
         world.context->channels = std::make_shared<FakeMemberships>();
       },
       {echo, {404, no_channel}}},
      {"only rule channels count as none when they are excluded",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       500,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal& sender) {
         ForceEnterSettings settings;
         settings.membership_gate_enabled = true;
         settings.exclude_from_membership_gate = true;
         settings.rules.push_back(ForceEnterRule{"#lobby", {}});
         world.context->force_enter.emplace(settings);
         auto channels = std::make_shared<FakeMemberships>();
         // The sender is in one channel, but that channel is also a force-enter rule. With rule
         // channels excluded, the count drops from one to zero and the gate refuses.
         channels->channels[sender.handle] = {"#lobby"};
         world.context->channels = channels;
       },
       {{609, "sam \"f.mp3\""}, {404, no_channel}}},
      {"a nick that is nowhere online",
       {.name = "dan"},
       std::nullopt,
       203,
       "ghost \"f.mp3\"",
       {},
       {{206, "ghost \"f.mp3\""}, {404, "user ghost is not online"}}},
      {"a sharer who ignores the sender reads as absent",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       203,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         // The sharer is connected before prepare runs, so the snapshot exists. Dereferencing it
         // would be invalid otherwise.
         const SessionHandle sam = world.reg().snapshot_by_username("sam")->handle;
         SessionRegistryTestAccess::edit(world.reg(), sam, [](SessionEntry& entry) {
           // The 404 reads as if sam were offline, but the first frame is 609 and not the 206 of a
           // nick that is truly absent.
           entry.record->ignore_list = std::make_shared<const std::vector<std::string>>(
               std::vector<std::string>{"dan"});
         });
       },
       {echo, {404, "user sam is not online"}}},
      {"two firewalled users on one public address",
       {.name = "dan", .address = "8.8.8.8", .data_port = 0, .advertised = kPublicA},
       TestLogin{.name = "sam", .address = "8.8.8.8", .data_port = 0, .advertised = kPublicA},
       203,
       "sam \"f.mp3\"",
       {},
       {echo, {404, firewall}}},
      {"two firewalled users on public addresses whose clients cannot punch",
       {.name = "dan", .address = "1.1.1.1", .data_port = 0, .advertised = kPublicB},
       TestLogin{.name = "sam", .address = "8.8.8.8", .data_port = 0, .advertised = kPublicA},
       500,
       "sam \"f.mp3\"",
       {},
       {echo, {404, firewall}}},
      {"a download from one's own nick on two terminals",
       {.name = "dan", .account = test_account(1)},
       std::nullopt,
       203,
       "dan \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         (void)world.connect({.name = "dan", .account = test_account(1)});
       },
       {{609, "dan \"f.mp3\""}, {404, own}}},
      {"points refuse a download",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       203,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         // The hook refuses whatever nick it is asked about, so this case tests the refusal and
         // not the balance rules.
         world.context->points = std::make_shared<RefusingPoints>();
       },
       {echo, {404, points}}},
      {"points refuse a firewalled download with its own text",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       500,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         // The same hook as in the case before; the request type 500 alone selects the other text.
         world.context->points = std::make_shared<RefusingPoints>();
       },
       {echo, {404, points_firewall}}},
      {"a sharer whose consent blocks transfers",
       {.name = "dan"},
       TestLogin{.name = "sam"},
       203,
       "sam \"f.mp3\"",
       [](TransferWorld& world, const TestTerminal&) {
         auto consent = std::make_shared<BlockingConsent>();
         // Already lower case, as the comparison in BlockingConsent requires.
         consent->blocked = "sam";
         world.context->consent = consent;
       },
       {echo}},
      {"an upload answer to a downloader nowhere online",
       {.name = "sam"},
       std::nullopt,
       608,
       "ghost \"f.mp3\"",
       {},
       {{404, "user ghost is not online"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case keeps hooks and sessions of one case away from the next.
    TransferWorld world;
    const TestTerminal sender = world.connect(c.sender);
    std::optional<TestTerminal> sharer;
    if (c.sharer) {
      sharer = world.connect(*c.sharer);
    }
    if (c.prepare) {
      // Runs after both connects because the set-up steps look up sam's session or use the
      // sender's handle.
      c.prepare(world, sender);
    }
    EXPECT_EQ(reply_of(world.transfer(sender, c.type, c.payload)), c.reply);
    if (sharer) {
      // A refused request must leave no trace at the sharer, not even a notice.
      EXPECT_TRUE(sharer->take_frames().empty());
    }
  }
}

TEST(TransferRequest, ADownloadReachesTheSharerAndTheAnswerItsTerminal) {
  TransferWorld world;
  // Two terminals share one nick and account, so the nick alone cannot tell which of them asked.
  // The second differs in link speed and advertised address.
  const TestTerminal dan_one = world.connect({.name = "dan", .account = test_account(1)});
  const TestTerminal dan_two = world.connect(
      {.name = "dan", .account = test_account(1), .link_speed = 4, .advertised = kPublicB});
  const TestTerminal sam =
      world.connect({.name = "sam", .data_port = 7777, .link_speed = 7, .advertised = kPublicA});

  EXPECT_EQ(reply_of(world.transfer(dan_two, 203, "sam \"a b.mp3\"")), Frames{});
  // The sharer sees the asker's nick in place of its own, and the 4 is the link speed of the
  // terminal that asked.
  EXPECT_EQ(sam.take_frames(), (Frames{{607, "dan \"a b.mp3\" 4"}}));

  // The answer goes back to the terminal that asked, with the sharer's address and port.
  EXPECT_EQ(reply_of(world.transfer(sam, 608, "dan \"a b.mp3\"")), Frames{});
  // The offer starts with the sharer's nick and address as a number, and ends with the sharer's
  // link speed, 7.
  const std::string offer = "sam " + std::to_string(protocol_ipv4_number(kPublicA)) +
                            " 7777 \"a b.mp3\" 00000000000000000000000000000000 7";
  EXPECT_EQ(dan_two.take_frames(), (Frames{{204, offer}}));
  // The first terminal has the same nick but did not ask, so an answer sent to all terminals of
  // the nick would fail here.
  EXPECT_TRUE(dan_one.take_frames().empty());

  // A refusal reaches the asking terminal with the sharer's text.
  EXPECT_EQ(reply_of(world.transfer(dan_two, 203, "sam \"c.mp3\"")), Frames{});
  (void)sam.take_frames();
  EXPECT_EQ(reply_of(world.transfer(sam, 609, "dan \"c.mp3\"")), Frames{});
  // As with the request, the nick is swapped on the way: the sharer writes "dan" and the asker
  // reads "sam".
  EXPECT_EQ(dan_two.take_frames(), (Frames{{609, "sam \"c.mp3\""}}));
  EXPECT_TRUE(dan_one.take_frames().empty());
}

// Between clients that negotiated the extension's companion frames, the relayed message
// is followed by them; the fingerprint frame only while the sender has declared one.
TEST(TransferRequest, ExtensionClientsGetTheCompanionFramesAfterTheRelayedMessage) {
  protocol::XkpHash fingerprint{};
  fingerprint.fill(0xe1);
  TransferWorld world;
  // Only dan declares a fingerprint. Sam negotiates the companion frames without one, which gives
  // both variants in a single exchange.
  const TestTerminal dan = world.connect({.name = "dan", .link_speed = 4},
                                         {.xkp_hash_state = companion_frames_state(fingerprint)});
  const TestTerminal sam = world.connect({.name = "sam", .data_port = 7777, .advertised = kPublicA},
                                         {.xkp_hash_state = companion_frames_state(std::nullopt)});
  EXPECT_EQ(reply_of(world.transfer(dan, 203, "sam \"f.mp3\"")), Frames{});
  // The order matters: the ordinary 607 comes first, then 9204, and 9206 with the fingerprint
  // last. The companions repeat the text of the 607 and add one word to it.
  EXPECT_EQ(sam.take_frames(), (Frames{{607, "dan \"f.mp3\" 4"},
                                       {9204, "dan \"f.mp3\" 4 9400"},
                                       {9206, "dan \"f.mp3\" 4 " + protocol::xkp_hash_to_hex(fingerprint)}}));
  EXPECT_EQ(reply_of(world.transfer(sam, 609, "dan \"f.mp3\"")), Frames{});
  // The way back has two frames instead of three, as its sender, sam, has no fingerprint to pass
  // on.
  EXPECT_EQ(dan.take_frames(), (Frames{{609, "sam \"f.mp3\""}, {9204, "sam \"f.mp3\" 9400"}}));
}

TEST(TransferRequest, AFirewalledDownloadCarriesTheDownloadersAddress) {
  TransferWorld world;
  const TestTerminal leech = world.connect(
      {.name = "lee", .level = UserLevel::Leech, .data_port = 6000, .advertised = kPublicB});
  // A data port of 0 marks sam as firewalled, so he has to open the connection himself.
  const TestTerminal sam = world.connect({.name = "sam", .data_port = 0, .advertised = kPublicA});
  // A Leech may still ask a firewalled sharer to connect.
  EXPECT_EQ(reply_of(world.transfer(leech, 500, "sam \"f.mp3\"")), Frames{});
  // Here the address and port 6000 are the downloader's, the reverse of an ordinary download,
  // where the asker receives those of the sharer.
  const std::string offer = "lee " + std::to_string(protocol_ipv4_number(kPublicB)) +
                            " 6000 \"f.mp3\" 00000000000000000000000000000000 0";
  EXPECT_EQ(sam.take_frames(), (Frames{{501, offer}}));
}

TEST(TransferRequest, FirewalledUsersOnPublicAddressesAreAskedToPunch) {
  TransferWorld world;
  // Both sides have data port 0 but different public addresses. With one shared address the
  // request would be refused, as the table test shows.
  const TestTerminal dan =
      world.connect({.name = "dan", .address = "1.1.1.1", .data_port = 0, .advertised = kPublicB});
  const TestTerminal sam =
      world.connect({.name = "sam", .address = "8.8.8.8", .data_port = 0, .advertised = kPublicA});
  // The test keeps its own pointer to each table so that it can read the trackers after the
  // transfer.
  std::map<SessionHandle, std::shared_ptr<XkpPunchTable>> tables;
  for (const auto& [terminal, port] : {std::pair{dan.handle, 4000}, std::pair{sam.handle, 5000}}) {
    tables[terminal] = std::make_shared<XkpPunchTable>();
    SessionRegistryTestAccess::edit(world.reg(), terminal, [&](SessionEntry& entry) {
      // These two fields make the difference to the table case whose clients cannot punch: with
      // the same addresses and ports but without them, the request ends in the firewall text.
      entry.record->xkp_punch_table = tables[terminal];
      entry.record->connecting_port = static_cast<std::uint16_t>(port);
    });
  }
  std::vector<std::string> lines;
  {
    // The sink lives for this one block, so the list holds the lines of the transfer and nothing
    // from the set-up.
    ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    // Each side is told the other's nick, address and connecting port: dan gets sam's 5000 and the
    // word accept, sam gets dan's 4000 and the word connect.
    EXPECT_EQ(reply_of(world.transfer(dan, 500, "sam \"f.mp3\"")),
              (Frames{{9271, "punch sam 8.8.8.8 5000 accept"}}));
  }
  const Frames delivered = sam.take_frames();
  // Stops the test before the indexing below if a frame is missing.
  ASSERT_EQ(delivered.size(), 2U);
  EXPECT_EQ(delivered[0].type, 501);
  EXPECT_EQ(delivered[1], (DecodedFrame{9271, "punch dan 1.1.1.1 4000 connect"}));
  // One line for each of the two punch messages.
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_XKP_PUNCH_SENT\n", "KESTRUM_XKP_PUNCH_SENT\n"}));

  // Each client answers for the token it was given, in its own table only.
  const auto now = PunchTracker::Clock::now();
  PunchTracker& sams = tables[sam.handle]->tracker;
  PunchTracker& dans = tables[dan.handle]->tracker;
  // Sam was told to punch towards dan, so his table knows the token "dan" and has no entry for his
  // own nick.
  EXPECT_EQ(record_punch_result(sams, "punched sam ok", now), PunchOutcome::Ignored);
  EXPECT_EQ(record_punch_result(sams, "punched dan ok", now), PunchOutcome::Ok);
  EXPECT_EQ(record_punch_result(dans, "punched sam fail", now), PunchOutcome::Fail);
  // The first answer used up the entry, so repeating it has no effect.
  EXPECT_EQ(record_punch_result(dans, "punched sam fail", now), PunchOutcome::Ignored);
}

TEST(TransferRequest, TheLinkRoadReencodesBetweenTextEncodings) {
  const std::string kana = "\xe3\x81\x8b\xe3\x81\xaa.mp3"; // "kana.mp3" in UTF-8
  // The false selects the encoding that is not UTF-8. value() throws if the text cannot be
  // encoded, so a bad sample fails here and not in a comparison.
  const std::string kana_cp932 = protocol::encode_session_text_strict(false, kana).value();
  struct Case {
    const char* what;
    bool sender_utf8;
    std::uint8_t link_encoding;
    std::string payload;
    std::string relayed;
  };
  // The relayed payload gets the sender's nick in front, and its file name is in the encoding of
  // the link, whatever the sender used: UTF-8 kana leave as CP932 for a CP932 link, and the other
  // way round.
  const Case cases[] = {
      {"UTF-8 sender to a CP932 link", true, kLinkRouteCp932, "remo \"" + kana + "\"",
       "dan remo \"" + kana_cp932 + "\""},
      {"CP932 sender to a UTF-8 link", false, kLinkRouteUtf8, "remo \"" + kana_cp932 + "\"",
       "dan remo \"" + kana + "\""},
      {"equal encodings pass the payload unchanged", true, kLinkRouteUtf8,
       "remo \"" + kana + "\"", "dan remo \"" + kana + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferWorld world;
    // The session's encoding has to agree with the flag given to transfer below; both come from
    // sender_utf8.
    const TestTerminal dan =
        world.connect({.name = "dan"}, {.text_encoding = static_cast<std::uint8_t>(c.sender_utf8)});
    // Link 11 and slot 3 are the route that the sent message must name again below.
    world.add_remote("remo", 11, 3, c.link_encoding);
    EXPECT_EQ(reply_of(world.transfer(dan, 203, c.payload, c.sender_utf8)), Frames{});
    // Guards the indexing that follows, and also shows that the message goes out once.
    ASSERT_EQ(world.link->sent.size(), 1U);
    EXPECT_EQ(world.link->sent[0].link_id, 11);
    EXPECT_EQ(world.link->sent[0].link_slot, 3);
    EXPECT_EQ(world.link->sent[0].type, 203);
    EXPECT_EQ(world.link->sent[0].payload, c.relayed);
  }

  // A link that refuses, or a route without an encoding, reads as an absent user.
  TransferWorld world;
  const TestTerminal dan = world.connect({.name = "dan"});
  world.add_remote("remo", 11, 3, kLinkRouteNoEncoding);
  // The same pair of frames as for a nick that is nowhere online, so the sender cannot tell the
  // two apart.
  EXPECT_EQ(reply_of(world.transfer(dan, 203, "remo \"f.mp3\"")),
            (Frames{{206, "remo \"f.mp3\""}, {404, "user remo is not online"}}));
  EXPECT_TRUE(world.link->sent.empty());
}

TEST(TransferRequest, TheGuildRoadNeedsATransferCapablePeer) {
  for (const bool offers : {false, true}) {
    SCOPED_TRACE(offers ? "the peer offers transfers" : "the peer does not");
    TransferWorld world;
    const TestTerminal dan = world.connect({.name = "dan", .data_port = 6000, .advertised = kPublicB});
    auto guild = std::make_shared<FakeGuildRoad>();
    // The route exists in both rounds, so a refusal in the first one comes from the missing offer
    // and not from an unknown user.
    guild->routes["gabe"] = GuildUserRoute{"peer.example", "relay"};
    guild->offers = offers;
    world.context->guild = guild;
    const std::optional<TransferOutcome> outcome = world.transfer(dan, 500, "gabe \"f.mp3\"");
    if (!offers) {
      // A peer that cannot carry transfers is treated like an absent user, and nothing is handed
      // to the guild.
      EXPECT_EQ(reply_of(outcome),
                (Frames{{206, "gabe \"f.mp3\""}, {404, "user gabe is not online"}}));
      EXPECT_TRUE(guild->transfers.empty());
      continue;
    }
    EXPECT_EQ(reply_of(outcome), Frames{});
    ASSERT_EQ(guild->transfers.size(), 1U);
    const GuildTransferMessage& sent = guild->transfers[0];
    // Type 500 becomes the firewalled kind. The message therefore carries dan's own address and
    // port 6000, to which the sharer has to connect.
    EXPECT_EQ(sent.kind, protocol::TransferKind::DownloadFirewall);
    EXPECT_EQ(sent.route.peer, "peer.example");
    EXPECT_EQ(sent.sender_nick, "dan");
    EXPECT_EQ(sent.file_name, "f.mp3");
    EXPECT_EQ(sent.address, protocol_ipv4_number(kPublicB));
    EXPECT_EQ(sent.port, 6000);
  }
}

TEST(TransferRequest, TheFloodLimitDropsAndKeepsItsVerdict) {
  // Gives a preset verdict and records the count flag of each call, so the test can see both how
  // often and in what way the limit was consulted.
  class FixedVerdict final : public TransferFloodCheck {
  public:
    TransferFloodVerdict verdict;
    std::vector<bool> counted;
    TransferFloodVerdict check(std::string_view, bool, bool count) override {
      counted.push_back(count);
      return verdict;
    }
  };
  for (const TransferFloodKind kind : {TransferFloodKind::Blocked, TransferFloodKind::Ban}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TransferWorld world;
    const TestTerminal dan = world.connect({.name = "dan"});
    const TestTerminal sam = world.connect({.name = "sam"});
    auto flood = std::make_shared<FixedVerdict>();
    flood->verdict = TransferFloodVerdict{kind, 30};
    world.context->flood = flood;
    const std::optional<TransferOutcome> outcome = world.transfer(dan, 203, "sam \"f.mp3\"");
    // A dropped request still yields an outcome, with no frames in it. The value is needed before
    // the dereferences below.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->frames.empty());
    EXPECT_TRUE(sam.take_frames().empty());
    // One counted check for one request: a second call, or one that does not count, would change
    // this list.
    EXPECT_EQ(flood->counted, std::vector<bool>{true});
    // A block ends silently, while a ban is passed on with nick and verdict so that the caller has
    // what it needs to act. The 30 must arrive unchanged.
    if (kind == TransferFloodKind::Blocked) {
      EXPECT_FALSE(outcome->flood.has_value());
    } else {
      ASSERT_TRUE(outcome->flood.has_value());
      EXPECT_EQ(outcome->flood->nick, "dan");
      EXPECT_EQ(outcome->flood->verdict, (TransferFloodVerdict{TransferFloodKind::Ban, 30}));
    }
  }
}

TEST(TransferRequest, EveryRecipientRefusingLeavesTheSenderWithout) {
  TransferWorld world;
  const TestTerminal dan = world.connect({.name = "dan"});
  // The small byte limit lets a single message use up the outbox.
  const TestTerminal sam = world.connect({.name = "sam"}, {.byte_limit = 64});
  // Fill the outbox so that the request is refused.
  ASSERT_EQ(try_send_within_byte_budget(sam.sender, OutboxMessage{}).status, OutboxSendStatus::Sent);
  std::string lines;
  {
    ScopedDiagnosticSink sink([&lines](std::string_view line) { lines += line; });
    // The sender gets no failure frame, so the diagnostic line is the one sign that the delivery
    // failed.
    EXPECT_EQ(reply_of(world.transfer(dan, 203, "sam \"f.mp3\"")), Frames{});
  }
  // Searches for a part of the line, so text before or after it may change without breaking the
  // test.
  EXPECT_NE(lines.find("KESTRUM_P2P_DELIVERY_DEGRADED error_id=destination-delivery-failed "
                             "kind=Download outcome=Unavailable target=sam"),
            std::string::npos)
      << lines;
}

} // namespace
} // namespace kestrum
