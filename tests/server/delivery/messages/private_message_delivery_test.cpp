/*
 * Checks who receives a private message, in what form, and what the sender is told. Most tests
 * build a PrivateMessageWorld, connect terminals to its registry, adjust the runtime or plug in
 * recording fakes, and then call send(). The frames send() returns are the sender's answer, while
 * frames for recipients and copies are taken from the terminals' outboxes or from a fake link. The
 * runtime and the egress share one directory, so a remote user added by a test is visible to both.
 * Settings and hooks are changed on the live runtime between sends, which shows that delivery
 * reads them per message.
 */
#include "delivery/messages/private_message_delivery.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "delivery/msgserv/msgserv_store.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/egress/user_egress.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/delivery/transfer_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "texts/protocol_text.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// A registry with terminals, a runtime and a delivery service over it.
class PrivateMessageWorld : public DeliveryHarness {
public:
  // Shared with the runtime and the egress, so entries and routes that a test adds after
  // construction are seen by both without installing anything again.
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  SessionRuntime runtime;
  // Optional only so that it can be built in the constructor body, after the runtime has been set
  // up. It holds a value from then on, which is why tests dereference it without a check.
  std::optional<UserEgress> egress;

  // The same payload limit goes to the runtime and to the egress, so notices and deliveries are
  // bounded alike. Tests pass small values, such as 64 or 41, to reach the limit with short texts.
  explicit PrivateMessageWorld(std::size_t max_payload = 2048) {
    testing::set_up_event_runtime(runtime, registry, {.max_payload = max_payload});
    runtime.user_directory = directory;
    egress.emplace(registry, directory, max_payload);
  }

  // Whether send() goes the way a session's message does: answered at once when nothing
  // may wait, else by the coroutine; `answered_at_once` tells which it was.
  bool at_once = false;
  bool answered_at_once = false;

  // The receipt the messages sent ask for; none: they ask for none.
  DeliveryReceipt* receipt = nullptr;

  // Returns only what the sender is answered, decoded; what recipients get must be read from their
  // terminals. The receipt is passed on as a plain pointer, so the object behind it has to live
  // until send() returns.
  Frames send(const TestTerminal& sender, std::string recipient, std::string text,
              bool utf8 = true) {
    PrivateMessageRequest request;
    request.receipt = receipt;
    request.sender = sender.handle;
    request.recipient = std::move(recipient);
    // Copied from the request, since the parameter has already been moved from; this line has to
    // stay below the assignment of the recipient.
    request.queue_echo = request.recipient;
    request.text = std::move(text);
    request.utf8 = utf8;
    // Cleared for every message, so the flag describes the latest send() and not an earlier one.
    answered_at_once = false;
    if (at_once) {
      // An empty result means that this message may have to wait. The attempt works on a view and
      // leaves the request whole, so the same request can still be handed to the coroutine below.
      if (const auto now = deliver_private_message_now(runtime, *egress, request.view())) {
        answered_at_once = true;
        return testing::decode_frames(*now);
      }
    }
    // The lambda moves the request out, so it can be run only once.
    const auto frames = testing::run_coro(
        io, [&] { return deliver_private_message(runtime, *egress, std::move(request)); });
    // A failed delivery fails the test but lets it go on with no frames. A test that expects a
    // failure therefore has to call deliver_private_message itself.
    EXPECT_TRUE(frames.has_value());
    return frames ? testing::decode_frames(*frames) : Frames{};
  }

  // A login authority over `db` (MsgServ writes and the friend list are read through it);
  // `pool` must outlive the world's use of it.
  void install_login_authority(BlockingPool& pool, const testing::AccountDatabase& db) {
    // ASSERT_TRUE requires a function that returns void, and on failure it leaves only this
    // helper, not the test that called it.
    auto authority = LoginAuthority::create(pool, db.database(), 1);
    ASSERT_TRUE(authority.has_value());
    runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*authority));
  }

  // Edits the record of the session already in the registry, so a terminal can be muzzled in the
  // middle of a test and its next message is judged by the new state.
  void set_muzzled(const TestTerminal& terminal) {
    SessionRegistryTestAccess::edit(
        reg(), terminal.handle, [](SessionEntry& entry) { entry.record->identity.muzzled = true; });
  }
  void set_cloaked(const TestTerminal& terminal) {
    SessionRegistryTestAccess::edit(
        reg(), terminal.handle, [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
  }
};

// Renders the expected notice from the protocol text and the default display name of level 0, so
// the test keeps matching when the wording or the role's name changes.
std::string queue_leech_text() {
  const std::string role = user_level_display_name(*UserLevelNames::with_defaults(), 0);
  const TextArg args[] = {{"role_display_name", role}};
  return render_protocol_text(ProtocolTextKey::QUEUE_LEECH, ProtocolLanguage::English, args);
}

TEST(PrivateMessageDelivery, SenderRulesAndWhatReachesTheRecipient) {
  // The defaults describe alice writing "hello" to bob, and a case names only what differs. Both
  // expectations default to empty, so a case that names neither asserts silence on both sides, as
  // for a blank text.
  struct Case {
    const char* what;
    TestLogin sender = {.name = "alice"};
    TestLogin recipient = {.name = "bob"};
    std::vector<std::string> ignored_by_recipient = {};
    bool muzzle_sender = false;
    bool cloak_recipient = false;
    bool someone_behind_a_link = false;
    std::string written_to = "bob";
    std::string text = "hello";
    Frames reply{};
    Frames arrived{};
    // Whether the message may have to wait, so that it is never answered at once.
    bool may_wait = false;
  };
  // A recipient who ignores the sender and a cloaked one both give this text, the same wording as
  // for a user who is really offline, so the answer does not reveal that bob is connected.
  const Frames not_online = {{404, "user bob is not online"}};
  const Frames hello = {{205, "alice hello"}};
  // Designated initializers must follow the order of the members in Case, so a new field has to be
  // placed with that in mind. Cases marked may_wait are those with an offline recipient or a queue
  // request; the others are decided without waiting, refusals included.
  const Case cases[] = {
      {.what = "a local user gets the message", .arrived = hello},
      {.what = "the recipient's nick in any case", .written_to = "BoB", .arrived = hello},
      {.what = "an offline user",
       .written_to = "carl",
       .reply = {{404, "user carl is not online"}},
       .may_wait = true},
      {.what = "a quiet sender gets no not-online notice",
       .sender = {.name = "alice", .mode_mask = protocol::kUserModeError},
       .written_to = "carl",
       .may_wait = true},
      {.what = "a recipient who ignores the sender looks offline",
       .ignored_by_recipient = {"alice"},
       .reply = not_online},
      {.what = "ignore lists do not stop a moderator",
       .sender = {.name = "alice", .level = UserLevel::Moderator},
       .ignored_by_recipient = {"alice"},
       .arrived = hello},
      {.what = "a recipient refusing messages gets nothing and the sender no answer",
       .recipient = {.name = "bob", .mode_mask = protocol::kUserModeMsg}},
      {.what = "a muzzled sender may not write to a user",
       .muzzle_sender = true,
       .reply = {{404, "permission denied"}}},
      {.what = "a muzzled sender may write to a moderator",
       .recipient = {.name = "bob", .level = UserLevel::Moderator},
       .muzzle_sender = true,
       .arrived = hello},
      {.what = "a cloaked moderator looks offline to a user",
       .recipient = {.name = "bob", .level = UserLevel::Moderator},
       .cloak_recipient = true,
       .reply = not_online},
      {.what = "a cloaked moderator is reached by an admin",
       .sender = {.name = "alice", .level = UserLevel::Admin},
       .recipient = {.name = "bob", .level = UserLevel::Moderator},
       .cloak_recipient = true,
       .arrived = hello},
      {.what = "a blank text is dropped", .text = " \t "},
      {.what = "a rich text header is dropped", .text = "x{\\rtf1 y}"},
      {.what = "a leech's queue request is refused with 609 and a notice",
       .sender = {.name = "alice",
                  .level = UserLevel::Leech,
                  .mode_mask = protocol::kUserModeError},
       .text = "// WantQueue",
       .reply = {{609, "bob"}, {404, queue_leech_text()}},
       .may_wait = true},
      {.what = "the short queue request of a leech is not refused here",
       .sender = {.name = "alice", .level = UserLevel::Leech},
       .text = "//WantQueue",
       .arrived = {{205, "alice //WantQueue"}},
       .may_wait = true},
      {.what = "a queue request to an offline user gets the notice only",
       .written_to = "carl",
       .text = "// WantQueue",
       .reply = {{404, "user carl is not online"}},
       .may_wait = true},
      // A link send never waits either: this is answered at once too.
      {.what = "a local user while someone is behind a link",
       .someone_behind_a_link = true,
       .arrived = hello},
  };
  // Each case both ways: the delivery's coroutine, and the answer at once a session's
  // message takes when it can, which must say and write the same.
  for (const bool at_once : {false, true}) {
    // A new world for every case keeps a muzzle, a cloak or an ignore list from reaching the next
    // one.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (at_once ? " (at once)" : ""));
      PrivateMessageWorld world;
      world.at_once = at_once;
      const TestTerminal sender = world.connect(c.sender);
      const TestTerminal recipient =
          world.connect(c.recipient, {.ignored = c.ignored_by_recipient});
      if (c.muzzle_sender) {
        world.set_muzzled(sender);
      }
      if (c.cloak_recipient) {
        world.set_cloaked(recipient);
      }
      if (c.someone_behind_a_link) {
        // Zed is not the one written to. The entry only makes the directory non-empty, to show
        // that a remote user's presence does not push a message between local users onto the
        // waiting path.
        world.directory->add(remote_entry("Zed", 40, 4));
      }
      EXPECT_EQ(world.send(sender, c.written_to, c.text), c.reply);
      // In the first round the shortcut is not tried, so the flag must be false. In the second it
      // must be true except for may_wait cases, which catches both a lost shortcut and one taken
      // too early.
      EXPECT_EQ(world.answered_at_once, at_once && !c.may_wait);
      EXPECT_EQ(recipient.take_frames(), c.arrived);
      // Answers are handed back by the delivery and not queued as well; a frame here would mean
      // that the sender is told twice.
      EXPECT_TRUE(sender.take_frames().empty());
    }
  }
}

TEST(PrivateMessageDelivery, TheByteLimitCountsTheSendersEncoding) {
  PrivateMessageWorld world;
  // Stored in the runtime's live cell; the sends below are measured against 6 bytes.
  world.runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->store(6);
  const TestTerminal sender = world.connect({.name = "alice"});
  const TestTerminal recipient = world.connect({.name = "bob"});
  // Two ideographs: 6 bytes in UTF-8, 4 in CP932.
  const std::string two = "\xE6\x97\xA5\xE6\x9C\xAC";
  // Exactly 6 bytes against a limit of 6: the limit is inclusive.
  EXPECT_EQ(world.send(sender, "bob", two), Frames{});
  EXPECT_EQ(recipient.take_frames(), (Frames{{205, "alice " + two}}));
  // The added "!" makes 7 bytes in UTF-8, one too many. The message is dropped without any answer
  // to the sender.
  EXPECT_EQ(world.send(sender, "bob", two + "!"), Frames{});
  EXPECT_TRUE(recipient.take_frames().empty());
  // The same 7 characters fit when the sender writes CP932 (4 + 1 bytes).
  EXPECT_EQ(world.send(sender, "bob", two + "!", false), Frames{});
  // Only the counting follows the sender's encoding: the text was handed over as UTF-8 and reaches
  // bob's terminal as UTF-8.
  EXPECT_EQ(recipient.take_frames(), (Frames{{205, "alice " + two + "!"}}));
}

// A sender that asks for a receipt learns of a message the delivery dropped for an
// online recipient (a full outbox, a frame too long for it), which it is told nothing of,
// whether the message is answered at once or after a wait; a delivered message or one
// to someone offline leaves the receipt as it was.
TEST(PrivateMessageDelivery, AReceiptIsMarkedWhenEveryCopyWasDropped) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "after a wait");
    // With 64 bytes of payload, "alice " and 80 letters make 86 bytes, so that frame cannot be
    // built, while the short messages and the notice fit.
    PrivateMessageWorld world(64);
    world.at_once = at_once;
    const TestTerminal sender = world.connect({.name = "alice"});
    const TestTerminal bob = world.connect({.name = "bob"});
    const TestTerminal full = world.connect({.name = "carl"}, {.byte_limit = 1});
    // The first message is still accepted under a limit of one byte and then uses the budget up,
    // so the next one for carl finds the outbox full.
    ASSERT_EQ(try_send_within_byte_budget(full.sender, OutboxMessage{}).status,
              OutboxSendStatus::Sent);
    struct Case {
      const char* what;
      std::string to;
      std::string text;
      Frames reply;
      bool dropped;
    };
    const Case cases[] = {
        {"delivered", "bob", "hello", {}, false},
        {"someone offline", "dave", "hello", {{404, "user dave is not online"}}, false},
        {"a frame too long", "bob", std::string(80, 'x'), {}, true},
        {"a full outbox", "carl", "hello", {}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A new receipt for each case, so a mark left by a dropped message cannot be mistaken for
      // the result of the next one.
      DeliveryReceipt receipt;
      world.receipt = &receipt;
      EXPECT_EQ(world.send(sender, c.to, c.text), c.reply);
      EXPECT_EQ(receipt.dropped(), c.dropped);
    }
    // Read once after all the cases: only the first left a frame. The message that was too long is
    // dropped whole and does not arrive cut short.
    EXPECT_EQ(bob.take_frames(), (Frames{{205, "alice hello"}}));
    // Losing a message meant for it gets the full terminal marked for closing. A lost copy does
    // not, as CopiesGoToTheSendersOtherTerminals checks.
    EXPECT_TRUE(world.close_raised(full));
  }
}

TEST(PrivateMessageDelivery, TheNotOnlineNoticeCutsTheNickAtACharacterBoundary) {
  // "user " + nick + " is not online" in 41 bytes leaves 22 bytes for the nick: seven
  // three-byte characters, not seven and a third.
  PrivateMessageWorld world(41);
  const TestTerminal sender = world.connect({.name = "alice"});
  std::string nick;
  // Nine characters of three bytes make 27 bytes, more than the 22 that are free, so the nick has
  // to be cut.
  for (int i = 0; i < 9; ++i) {
    nick += "\xE3\x81\x82";
  }
  const Frames reply = world.send(sender, nick, "hi");
  ASSERT_EQ(reply.size(), 1U);
  // Seven characters are 21 bytes, so the notice comes to 5 + 21 + 14 = 40 bytes. The 41st stays
  // unused, because filling it would split a character and leave invalid UTF-8.
  EXPECT_EQ(reply[0], (DecodedFrame{404, "user " + nick.substr(0, 21) + " is not online"}));
}

// The terminals stay connected while the setting changes both ways, so a value remembered per
// session or at startup would fail here.
TEST(PrivateMessageDelivery, RichTextFollowsTheLiveSettingFromTheNextMessageOn) {
  PrivateMessageWorld world;
  const TestTerminal alice = world.connect({.name = "alice"});
  const TestTerminal bob = world.connect({.name = "bob"});
  // Rich text is off until a test turns it on. The drop is silent, so the sender's empty answer
  // looks the same as for a delivered message and only bob's outbox tells them apart.
  EXPECT_EQ(world.send(alice, "bob", "x{\\rtf1 y}"), Frames{});
  EXPECT_EQ(bob.take_frames(), Frames{});
  world.runtime.channel_rtf_enabled->store(true);
  EXPECT_EQ(world.send(alice, "bob", "x{\\rtf1 y}"), Frames{});
  EXPECT_EQ(bob.take_frames(), (Frames{{205, "alice x{\\rtf1 y}"}}));
  world.runtime.channel_rtf_enabled->store(false);
  EXPECT_EQ(world.send(alice, "bob", "x{\\rtf1 z}"), Frames{});
  EXPECT_EQ(bob.take_frames(), Frames{});
}

// Takes every message while `writes`, and records it.
class RecordingMsgServStore final : public MsgServStore {
public:
  // False makes store_message answer false, which stands for a refusal and not for a store error.
  // No method of this fake reports an error.
  bool writes = true;
  // Mutable because the interface's store_message is const, yet the fake has to record in it.
  mutable std::vector<std::string> stored;

  // Reports an empty mailbox; the tests here only look at what is written.
  std::expected<std::vector<MsgServMessage>, AccountStoreError>
  list_messages(std::string_view /*user*/, bool /*unread_only*/) const override {
    return std::vector<MsgServMessage>{};
  }
  std::expected<void, AccountStoreError>
  mark_read(std::span<const std::int64_t> /*ids*/) const override {
    return {};
  }
  // Records "sender>recipient: body", although the arguments come as recipient, body, sender. A
  // refused message is not recorded, so `stored` holds just what was accepted.
  std::expected<bool, AccountStoreError> store_message(std::string_view recipient,
                                                       std::string_view body,
                                                       std::string_view sender) const override {
    if (writes) {
      stored.push_back(std::string(sender) + ">" + std::string(recipient) + ": " + std::string(body));
    }
    return writes;
  }
};

TEST(PrivateMessageDelivery, AnOfflineRecipientsMessageIsLeftWithMsgServ) {
  PrivateMessageWorld world;
  testing::AccountDatabase db;
  BlockingPool pool{1};
  world.install_login_authority(pool, db);
  auto store = std::make_shared<RecordingMsgServStore>();
  world.runtime.msgserv_store = store;
  const TestTerminal alice = world.connect({.name = "alice"});
  const Frames not_online{{404, "user carl is not online"}};

  // The notice that carl is offline still comes first, and the confirmation follows as an ordinary
  // 205 message from MsgServ.
  EXPECT_EQ(world.send(alice, "carl", "see you"),
            (Frames{not_online[0], {205, "MsgServ Message stored."}}));
  EXPECT_EQ(store->stored, (std::vector<std::string>{"alice>carl: see you"}));
  // Refused by the store (the recipient's messages at their bound): the writer is told.
  store->writes = false;
  EXPECT_EQ(world.send(alice, "carl", "again"),
            (Frames{not_online[0], {205, "MsgServ Not stored: carl has too many messages waiting."}}));
  store->writes = true;
  // MsgServ off, or a queue request: the notice alone.
  world.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(false);
  // The store is still installed and would accept the message, so the switch alone keeps it from
  // being written.
  EXPECT_EQ(world.send(alice, "carl", "again"), not_online);
  world.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(true);
  EXPECT_EQ(world.send(alice, "carl", "// WantQueue"), not_online);
  // Still only "see you". The store was accepting again for the last two sends, so had either
  // reached it, the count would have grown.
  EXPECT_EQ(store->stored.size(), 1u);
}

// Three terminals of alice on one account: a plain UTF-8 one, one that takes the
// extension's copies (9320) and a code-page one.
struct AliceTerminals {
  TestTerminal first;
  TestTerminal extension;
  // The code-page terminal, connected with text_encoding 0: text reaches it in CP932, and a copy
  // comes as a plain 205 because it has not turned on 9320.
  TestTerminal plain;
};

// The terminals share both the nick and the account. The braces evaluate in order, so `first` is
// also the first to connect.
AliceTerminals connect_alice_three_times(PrivateMessageWorld& world, const AccountRef& account) {
  return {world.connect({.name = "alice", .account = account}),
          world.connect({.name = "alice", .account = account}, {.xkp_9320_on = true}),
          world.connect({.name = "alice", .account = account}, {.text_encoding = 0})};
}

// A message from alice's first terminal to bob: bob has it, and her other terminals a
// copy in their own form.
void expect_copied_to_alices_terminals(PrivateMessageWorld& world, const AliceTerminals& alice,
                                       const TestTerminal& bob) {
  // The ideograph is E6 97 A5 in UTF-8 and 93 FA in CP932, so the expectations below show which
  // encoding each terminal was served.
  EXPECT_EQ(world.send(alice.first, "bob", "hi \xE6\x97\xA5"), Frames{});
  EXPECT_EQ(bob.take_frames(), (Frames{{205, "alice hi \xE6\x97\xA5"}}));
  // The terminal that wrote the message gets no copy of it.
  EXPECT_TRUE(alice.first.take_frames().empty());
  // A copy names the recipient where a message names its sender: "bob hi", not "alice hi". These
  // terminals all belong to alice, so the useful name is the one she wrote to.
  EXPECT_EQ(alice.extension.take_frames(), (Frames{{9320, "bob hi \xE6\x97\xA5"}}));
  EXPECT_EQ(alice.plain.take_frames(), (Frames{{205, "bob hi \x93\xFA"}}));
}

TEST(PrivateMessageDelivery, CopiesGoToTheSendersOtherTerminals) {
  PrivateMessageWorld world;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[&lines](std::string_view line) { lines.emplace_back(line); }};
  const AccountRef account = test_account(3);
  const AliceTerminals alice = connect_alice_three_times(world, account);
  const TestTerminal& first = alice.first;
  const TestTerminal& extension = alice.extension;
  // A fourth terminal of alice, whose outbox is filled right after, so that one copy cannot be
  // queued while the others can.
  const TestTerminal full = world.connect({.name = "alice", .account = account}, {.byte_limit = 1});
  ASSERT_EQ(try_send_within_byte_budget(full.sender, OutboxMessage{}).status,
            OutboxSendStatus::Sent);
  const TestTerminal bob = world.connect({.name = "bob"});
  auto link = std::make_shared<RecordingLinkEgress>();
  world.egress->install_link_egress(link);
  // Another alice behind a link, with a UTF-8 route, so that copies have to leave over the link as
  // well as reach local terminals.
  world.directory->add(remote_entry("alice", 70, 7));
  world.directory->routes[7] = link_route(7, 70, kLinkRouteUtf8);

  // Drops whatever was logged during setup, so the exact comparison below covers the one message.
  lines.clear();
  expect_copied_to_alices_terminals(world, alice, bob);
  // A lost copy is reported in a diagnostic line and nothing more: the terminal stays open, the
  // sender is not told, and the other copies still go out.
  EXPECT_FALSE(world.close_raised(full));
  EXPECT_EQ(lines,
            std::vector<std::string>{"KESTRUM_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery\n"});
  ASSERT_EQ(link->sent.size(), 1U);
  // A copy over the link is addressed by nick and sent as a 9320, with the same payload that the
  // local extension terminal got.
  EXPECT_EQ(link->sent[0].nick, "alice");
  EXPECT_EQ(link->sent[0].type, 9320);
  EXPECT_EQ(link->sent[0].payload, "bob hi \xE6\x97\xA5");

  // A message to an offline user is copied too; one to oneself and a queue request are not.
  (void)full.take_frames();
  link->sent.clear();
  EXPECT_EQ(world.send(first, "carl", "later"), (Frames{{404, "user carl is not online"}}));
  EXPECT_EQ(extension.take_frames(), (Frames{{9320, "carl later"}}));
  ASSERT_EQ(link->sent.size(), 1U);
  EXPECT_EQ(link->sent[0].payload, "carl later");
  // To oneself: every terminal gets the message itself (the one behind the link as the
  // link form of 205), and none gets a copy.
  EXPECT_EQ(world.send(first, "ALICE", "me"), Frames{});
  EXPECT_EQ(extension.take_frames(), (Frames{{205, "alice me"}}));
  // Unlike with copies, the writing terminal is served too, since here it is one of the
  // recipient's terminals.
  EXPECT_EQ(first.take_frames(), (Frames{{205, "alice me"}}));
  ASSERT_EQ(link->sent.size(), 2U);
  // The link form of 205 has no separate nick and carries the recipient within the payload: sender
  // "alice", recipient "alice", then the text "me".
  EXPECT_FALSE(link->sent[1].nick.has_value());
  EXPECT_EQ(link->sent[1].payload, "alice alice me");
  EXPECT_EQ(world.send(first, "bob", "//WantQueue"), Frames{});
  EXPECT_TRUE(extension.take_frames().empty());
  // The queue request added nothing to the link either: the count covers just the copy of "later"
  // and the message to herself.
  EXPECT_EQ(link->sent.size(), 2U);
}

TEST(PrivateMessageDelivery, AMessageAnsweredAtOnceIsCopiedToTheSendersOtherTerminals) {
  PrivateMessageWorld world;
  world.at_once = true;
  const AliceTerminals alice = connect_alice_three_times(world, test_account(3));
  const TestTerminal bob = world.connect({.name = "bob"});

  expect_copied_to_alices_terminals(world, alice, bob);
  // Without this check the test would also pass when the message fell back to the coroutine, and
  // the copies of the quick path would go untested.
  EXPECT_TRUE(world.answered_at_once);

  // A muzzled sender's message to a user is refused, and copied nowhere.
  world.set_muzzled(alice.first);
  EXPECT_EQ(world.send(alice.first, "bob", "psst"), (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(world.answered_at_once);
  EXPECT_TRUE(bob.take_frames().empty());
  EXPECT_TRUE(alice.extension.take_frames().empty());
}

TEST(PrivateMessageDelivery, ARemoteRecipientIsReachedOverItsLink) {
  PrivateMessageWorld world;
  const TestTerminal sender = world.connect({.name = "alice"});
  auto link = std::make_shared<RecordingLinkEgress>();
  world.egress->install_link_egress(link);
  // The directory entry makes Zed known, and the route says how link 40 is reached and in which
  // encoding; a test needs both for a remote recipient.
  world.directory->add(remote_entry("Zed", 40, 4));
  world.directory->routes[4] = link_route(4, 40, kLinkRouteCp932);

  EXPECT_EQ(world.send(sender, "zed", "yo"), Frames{});
  ASSERT_EQ(link->sent.size(), 1U);
  // The payload carries the name as the directory has it, "Zed", although the sender typed "zed".
  EXPECT_EQ(link->sent[0].payload, "alice Zed yo");
  EXPECT_EQ(link->sent[0].link_id, 40);

  // A link that refuses is not reported to the sender as "not online".
  link->accepting = false;
  // The answer is empty, as it is for a message that the link accepted, so the sender cannot tell
  // the two apart.
  EXPECT_EQ(world.send(sender, "zed", "yo"), Frames{});
}

// Records what the flood limit was asked and answers a fixed verdict.
class RecordingFloodCheck final : public TransferFloodCheck {
public:
  // The answer to every call, set by a test before it sends. It does not depend on what is asked,
  // so a test chooses the outcome directly.
  TransferFloodVerdict verdict;
  struct Asked {
    std::string nick;
    bool exempt = false;
    bool count = false;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  std::vector<Asked> asked;

  // Records the question before answering, in call order. An empty `asked` therefore proves that
  // the limit was not consulted, which differs from being consulted and letting the request pass.
  TransferFloodVerdict check(std::string_view nick, bool exempt, bool count) override {
    asked.push_back({std::string(nick), exempt, count});
    return verdict;
  }
};

// Answers every verdict with a 404 naming the flooder and the verdict.
class RecordingEnforcement final : public TransferFloodEnforcement {
public:
  boost::asio::awaitable<std::optional<protocol::SharedBytes>>
  enforce(const SessionRuntime& /*runtime*/, TransferFloodVerdict verdict, std::string flooder,
          bool /*utf8*/) const override {
    // The kind is written as a number, so a verdict of kind 2 against alice gives "enforced alice
    // 2". The tests can tell from it which verdict arrived and for whom.
    auto frame = protocol::encode_frame(
        404, "enforced " + flooder + " " + std::to_string(std::to_underlying(verdict.kind)), 2048);
    co_return frame ? std::optional(std::move(*frame)) : std::nullopt;
  }
};

// Turns on the membership gate alone and leaves the other settings at their defaults.
ForceEnterSettings gate_on() {
  ForceEnterSettings settings;
  settings.membership_gate_enabled = true;
  return settings;
}

TEST(PrivateMessageDelivery, QueueRequestsToAnOnlineUserPassTheGateAndTheFloodLimit) {
  // The cases below fill these fields by position, so adding or moving a field shifts the meaning
  // of every row.
  struct Case {
    const char* what;
    TestLogin sender;
    std::string text = "// WantQueue";
    bool in_channel = false;
    bool on_bobs_hotlist = false;
    std::uint8_t verdict = 0; // a TransferFloodKind
    Frames reply{};
    bool delivered = false;
    std::vector<RecordingFloodCheck::Asked> asked{};
  };
  const std::string gate_text = render_protocol_text(
      ProtocolTextKey::MEMBERSHIP_GATE_REQUIRED, ProtocolLanguage::English, {});
  // The gate comes before the flood limit: the rows refused with gate_text expect an empty
  // `asked`. The last row carries a blocking verdict and still delivers "hello", since an ordinary
  // message reaches neither check.
  const Case cases[] = {
      {"a user in no channel is refused, even when quiet",
       {.name = "alice", .mode_mask = protocol::kUserModeError},
       "// WantQueue", false, false, 0, {{404, gate_text}}},
      {"a leech's short form goes through the gate too",
       {.name = "alice", .level = UserLevel::Leech},
       "//WantQueue", false, false, 0, {{404, gate_text}}},
      {"a member is counted and the request delivered",
       {.name = "alice"}, "// WantQueue", true, false, 0, {}, true, {{"alice", false, true}}},
      {"a request from a name on the recipient's hotlist does not count",
       {.name = "alice"}, "// WantQueue", true, true, 0, {}, true, {{"alice", false, false}}},
      {"a moderator skips the gate and is exempt",
       {.name = "alice", .level = UserLevel::Moderator},
       "// WantQueue", false, false, 0, {}, true, {{"alice", true, true}}},
      {"a blocked request gets no answer",
       {.name = "alice"}, "// WantQueue", true, false, 1, {}, false, {{"alice", false, true}}},
      {"a demotion is carried out and answered",
       {.name = "alice"}, "// WantQueue", true, false, 2, {{404, "enforced alice 2"}}, false,
       {{"alice", false, true}}},
      {"a ban is carried out",
       {.name = "alice"}, "//WantQueue", true, false, 3, {{404, "enforced alice 3"}}, false,
       {{"alice", false, true}}},
      {"an ordinary message meets neither",
       {.name = "alice"}, "hello", false, false, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateMessageWorld world;
    auto context = std::make_shared<TransferContext>();
    auto memberships = std::make_shared<FakeMemberships>();
    auto flood = std::make_shared<RecordingFloodCheck>();
    // The table keeps the verdict as a number, and this cast turns it into the kind: in the rows
    // above 0 lets the request pass, 1 blocks it silently, and 2 and 3 are answered by the
    // enforcement.
    flood->verdict = TransferFloodVerdict{static_cast<TransferFloodKind>(c.verdict), 10};
    context->force_enter = LockedCell<ForceEnterSettings>(gate_on());
    context->channels = memberships;
    context->flood = flood;
    context->enforcement = std::make_shared<RecordingEnforcement>();
    world.runtime.transfer = context;
    const TestTerminal sender = world.connect(c.sender);
    const TestTerminal bob = world.connect({.name = "bob"});
    // Memberships are looked up by session handle, so the sender has to be connected before the
    // channel can be entered.
    if (c.in_channel) {
      memberships->channels[sender.handle] = {"#music"};
    }
    // The list is bob's and names alice. It changes only `count`: the limit is still asked, with
    // exempt left false.
    if (c.on_bobs_hotlist) {
      (void)world.reg().hotlist_add(bob.handle, "alice", "alice", 0);
    }
    EXPECT_EQ(world.send(sender, "bob", c.text), c.reply);
    const Frames delivered =
        c.delivered ? Frames{{205, "alice " + c.text}} : Frames{};
    EXPECT_EQ(bob.take_frames(), delivered);
    EXPECT_EQ(flood->asked, c.asked);
  }
}

TEST(PrivateMessageDelivery, QueueRequestExemptionsAndUnreadableMemberships) {
  PrivateMessageWorld world;
  testing::AccountDatabase db;
  db.add_account(1, "alice");
  // Marks account 1 as a friend directly in the database; alice below is connected with that same
  // account, while carl's account 9 has no such row.
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" +
          testing::blob_literal(testing::test_id(1)) + ")");
  BlockingPool pool{1};
  world.install_login_authority(pool, db);
  // The gate is left at its default and no memberships are set, so these requests meet the flood
  // limit alone.
  auto context = std::make_shared<TransferContext>();
  auto flood = std::make_shared<RecordingFloodCheck>();
  context->flood = flood;
  world.runtime.transfer = context;
  const TestTerminal alice = world.connect({.name = "alice", .account = testing::account(1)});
  const TestTerminal carl = world.connect({.name = "carl", .account = test_account(9)});
  const TestTerminal bob = world.connect({.name = "bob"});
  // A friend's account is exempt; another account is not. A user behind a link has no
  // hotlist here, so the request counts.
  EXPECT_EQ(world.send(alice, "bob", "// WantQueue"), Frames{});
  EXPECT_EQ(world.send(carl, "bob", "// WantQueue"), Frames{});
  auto link = std::make_shared<RecordingLinkEgress>();
  world.egress->install_link_egress(link);
  world.directory->add(remote_entry("zed", 40, 4));
  world.directory->routes[4] = link_route(4, 40, kLinkRouteUtf8);
  EXPECT_EQ(world.send(carl, "zed", "// WantQueue"), Frames{});
  // Exempt and count are independent: alice is exempt as a friend, yet her request is still passed
  // on as one that counts. The third entry is carl's request to zed over the link.
  EXPECT_EQ(flood->asked, (std::vector<RecordingFloodCheck::Asked>{
                              {"alice", true, true}, {"carl", false, true}, {"carl", false, true}}));
  EXPECT_EQ(bob.take_frames().size(), 2U);
  EXPECT_EQ(link->sent.size(), 1U);

  // Channels that cannot be read fail the request; nothing is counted or delivered.
  context->force_enter = LockedCell<ForceEnterSettings>(gate_on());
  // Built by hand because send() reports a failed delivery as a test failure, and here the failure
  // is the expected result.
  PrivateMessageRequest request;
  request.sender = carl.handle;
  request.recipient = "bob";
  request.text = "// WantQueue";
  const auto failed = testing::run_coro(
      world.io, [&] { return deliver_private_message(world.runtime, *world.egress, request); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), PrivateMessageFailure::MembershipUnreadable);
  // The same three as before: the request failed at the gate, ahead of the flood limit.
  EXPECT_EQ(flood->asked.size(), 3U);
  EXPECT_TRUE(bob.take_frames().empty());
}

TEST(PrivateMessageDelivery, AGuildUserIsReachedThroughItsPeer) {
  // `handed` lists what the guild side was offered: sender, recipient, text and whether the sender
  // is quiet. It is filled even when no peer takes the message, and stays empty when the message
  // is refused or the name is not relayed.
  struct Case {
    const char* what;
    TestLogin sender;
    bool muzzled = false;
    std::string to = "gus";
    bool peer_takes = true;
    Frames reply{};
    std::vector<FakeGuildLookups::Relayed> handed{};
  };
  const Case cases[] = {
      {"the peer takes it", {.name = "alice"}, false, "gus", true, {}, {{"alice", "gus", "hi", false}}},
      {"a quiet sender is relayed as quiet",
       {.name = "alice", .mode_mask = protocol::kUserModeError}, false, "gus", true, {},
       {{"alice", "gus", "hi", true}}},
      {"no peer takes it", {.name = "alice"}, false, "gus", false,
       {{404, "user gus is not online"}}, {{"alice", "gus", "hi", false}}},
      {"a muzzled sender may not", {.name = "alice"}, true, "gus", true,
       {{404, "permission denied"}}},
      {"a name the guild does not relay is simply offline", {.name = "alice"}, false, "carl",
       true, {{404, "user carl is not online"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateMessageWorld world;
    // With MsgServ off, an offline recipient gives the bare notice, and no store or login
    // authority is needed.
    world.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(false);
    auto guild = std::make_shared<FakeGuildLookups>();
    guild->relayed = {"gus"};
    guild->takes = c.peer_takes;
    world.runtime.guild_lookups = guild;
    const AccountRef account = test_account(3);
    // The login is put together again from the case so that it carries the account it shares with
    // the second terminal, which is what makes that one a terminal of the same sender.
    const TestTerminal sender = world.connect({.name = c.sender.name,
                                               .level = c.sender.level,
                                               .account = account,
                                               .mode_mask = c.sender.mode_mask},
                                              {.xkp_9320_on = true});
    const TestTerminal other =
        world.connect({.name = c.sender.name, .account = account}, {.xkp_9320_on = true});
    if (c.muzzled) {
      world.set_muzzled(sender);
    }
    EXPECT_EQ(world.send(sender, c.to, "hi"), c.reply);
    EXPECT_EQ(guild->handed, c.handed);
    // The sender's other terminal has its copy unless the message was refused.
    const Frames copied = c.muzzled ? Frames{} : Frames{{9320, c.to + " hi"}};
    EXPECT_EQ(other.take_frames(), copied);
  }
}

// Records the changes handed to the linked servers.
class RecordingMsgServRelay final : public MsgServRelayHandler {
public:
  // Read after the change has been recorded, so a relay that fails still shows up in `relayed`.
  bool succeeds = true;
  std::vector<std::string> relayed;

  boost::asio::awaitable<bool> relay(MsgServKind kind, std::string nick,
                                     std::string text) override {
    // Puts the message type's wire number in front, as in "10502 alice: carl see you soon", so one
    // string checks the kind, the writer and the text.
    relayed.push_back(std::to_string(wire(msgserv_message_type(kind))) + " " + nick + ": " + text);
    co_return succeeds;
  }
};

TEST(PrivateMessageDelivery, AStoredMessageIsPassedOnToTheLinkedServers) {
  PrivateMessageWorld world;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[&lines](std::string_view line) { lines.emplace_back(line); }};
  testing::AccountDatabase db;
  BlockingPool pool{1};
  world.install_login_authority(pool, db);
  auto store = std::make_shared<RecordingMsgServStore>();
  world.runtime.msgserv_store = store;
  auto relay = std::make_shared<RecordingMsgServRelay>();
  // The hook is set on the relay object that the runtime already has; the delivery finds the
  // handler through it.
  world.runtime.msgserv_relay->hook = relay;
  const TestTerminal alice = world.connect({.name = "alice"});
  const Frames stored{{404, "user carl is not online"}, {205, "MsgServ Message stored."}};

  lines.clear();
  EXPECT_EQ(world.send(alice, "carl", "see you soon"), stored);
  // The nick is the writer's, and the recipient is the first word of the text, followed by the
  // message.
  EXPECT_EQ(relay->relayed, std::vector<std::string>{"10502 alice: carl see you soon"});
  // Refused by the store (the recipient's messages at their bound): nothing to pass on,
  // and no failure either.
  store->writes = false;
  (void)world.send(alice, "carl", "again");
  EXPECT_EQ(relay->relayed.size(), 1U);
  // A refusal by the store is an ordinary outcome and logs nothing, unlike the failing relay
  // further down.
  EXPECT_EQ(lines, std::vector<std::string>{});
  lines.clear();
  // A relay that fails leaves the stored message and its confirmation as they are.
  store->writes = true;
  relay->succeeds = false;
  EXPECT_EQ(world.send(alice, "carl", "third"), stored);
  // The message is already stored when the relay fails, so the sender still gets the confirmation
  // and the failure appears only in the diagnostics.
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_MSGSERV_DEGRADED relay\n"});
}

// Calls the relay step directly on a bare runtime, without terminals or a delivery, because only
// the decoding of the command text is at stake.
TEST(MsgServRelay, CommandBytesThatDoNotDecodeAreNotRelayed) {
  boost::asio::io_context io;
  SessionRuntime runtime;
  auto relay = std::make_shared<RecordingMsgServRelay>();
  runtime.msgserv_relay->hook = relay;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[&lines](std::string_view line) { lines.emplace_back(line); }};
  // The byte FF cannot occur in UTF-8, so the text fails to decode. It is then held back from the
  // linked servers and reported in one diagnostic line.
  testing::run_coro(io, [&] {
    return relay_msgserv_command(runtime, MsgServKind::Clear, "alice", "\xFF\xFE", true);
  });
  EXPECT_TRUE(relay->relayed.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_MSGSERV_DEGRADED relay-decode\n"});
  // CP932 bytes are decoded before they go on.
  lines.clear();
  testing::run_coro(io, [&] {
    return relay_msgserv_command(runtime, MsgServKind::Delete, "alice", "\x93\xFA", false);
  });
  // The bytes 93 FA come in as CP932 and reach the handler as E6 97 A5: handlers are given UTF-8
  // whatever the sender writes.
  EXPECT_EQ(relay->relayed, std::vector<std::string>{"10503 alice: \xE6\x97\xA5"});
  // Without a handler nothing happens.
  relay.reset();
  testing::run_coro(io, [&] {
    return relay_msgserv_command(runtime, MsgServKind::Clear, "alice", "x", true);
  });
  // The lines were last cleared before the Delete command, so this also shows that a relay that
  // succeeds logs nothing.
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrum
