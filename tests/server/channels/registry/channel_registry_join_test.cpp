/*
 * Joins local terminals to channels through a fresh registry harness and compares the result, the
 * joiner's frames and the frames of members already present with exact values. h.joined puts a
 * terminal into a channel and returns the joiner's own frames; h.join hands back the raw result
 * where an error or the change record matters. Frames for other members wait at their terminals,
 * so tests discard them with h.received before the join they look at. The log tests add a writer
 * with an in-memory sink and flush it before they read its lines.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/detached_thread.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// A joiner gets 405 with the channel's name, 408 for each member it may see, 409, 410 and one 824
// for each MOTD line. 406 goes to members already present, and 403 carries the operator notices.
constexpr std::uint16_t kAck = 405;
constexpr std::uint16_t kJoined = 406;
constexpr std::uint16_t kEntry = 408;
constexpr std::uint16_t kEnd = 409;
constexpr std::uint16_t kTopic = 410;
constexpr std::uint16_t kPublic = 403;
constexpr std::uint16_t kEmote = 824;

// Keys are compared with A to Z folded and other bytes as they are, so the byte pairs C3 84 and C3
// A4 stay apart.
TEST(ChannelJoin, ChannelKeysFoldAsciiLettersOnly) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  ChannelTerminal& carol = h.terminal("carol");
  h.joined(alice, "Foo");
  // FOO is Foo: bob joins it under its first name.
  EXPECT_EQ(h.joined(bob, "FOO").front(), (DecodedFrame{kAck, "Foo"}));
  // A capital and a small A with diaeresis name two channels (registered ones: CP932,
  // which names of new channels must fit, has no such letters).
  const JoinSpec registered{.registered = registered_set(
                                {registered_definition("\xC3\x84rger"),
                                 registered_definition("\xC3\xA4rger")},
                                1)};
  // The 405 frame repeats the name byte for byte, which shows which of the two channels the
  // terminal entered.
  EXPECT_EQ(h.joined(alice, "\xC3\x84rger", registered).front(),
            (DecodedFrame{kAck, "\xC3\x84rger"}));
  EXPECT_EQ(h.joined(carol, "\xC3\xA4rger", registered).front(),
            (DecodedFrame{kAck, "\xC3\xA4rger"}));
  // Foo and the two registered names make three. A separate FOO would give four, and folded
  // umlauts two.
  EXPECT_EQ(h.registry->channel_count(), 3U);

  // Too long, empty, CR, LF and NUL. The last string needs its explicit length: without it the
  // constructor would stop at the NUL and build the valid name "a".
  for (const std::string& bad : {std::string(33, 'a'), std::string(), std::string("a\rb"),
                                std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(h.join(alice, bad), std::unexpected(ChannelError::InvalidChannel));
  }
  // 32 letters are accepted and 33 refused above, which pins the limit from both sides.
  EXPECT_TRUE(h.join(alice, std::string(32, 'a')).has_value());
}

// Every refusal of the check list, each from a registry prepared for it.
TEST(ChannelJoin, RefusalsFollowTheCheckOrder) {
  // run does its own setup on the harness it is given and returns the result of its final join. An
  // empty expected means that this join has to succeed.
  struct Case {
    const char* name;
    std::function<std::expected<ChannelMembershipChange, ChannelError>(ChannelRegistryHarness&)> run;
    std::optional<ChannelError> expected;
  };
  // Starts from a new open policy on each call and changes one setting, so the setting named in
  // the case is what decides it.
  const auto policy_with = [](auto change) {
    ChannelRuntimePolicy policy = testing::open_channel_policy();
    change(policy);
    return policy;
  };
  // The cases capture these policies by reference, so they have to live until the loop at the end
  // has run.
  const ChannelRuntimePolicy no_creation =
      policy_with([](auto& p) { p.allow_dynamic_create = false; });
  const ChannelRuntimePolicy one_channel_each =
      policy_with([](auto& p) { p.max_channels_per_user = 1; });
  // A user in #a joins #b, which another user opened.
  const auto second_existing_channel = [](ChannelRegistryHarness& h, const JoinSpec& join_options) {
    // The owner opens #b first, so the last join enters an existing channel and does not create
    // one.
    h.joined(h.terminal("owner"), "#b");
    ChannelTerminal& u = h.terminal("u");
    // This join takes the default spec, so u is already in one channel when join_options first
    // apply.
    h.joined(u, "#a");
    return h.join(u, "#b", join_options);
  };
  const Case cases[] = {
      {"a lone # is no channel",
       [](ChannelRegistryHarness& h) { return h.join(h.terminal("u"), "#"); },
       ChannelError::InvalidChannel},
      {"a lone # stays one after the hash prefix",
       [](ChannelRegistryHarness& h) {
         // The name already begins with the prefix, so nothing is added and it is refused like the
         // one before.
         return h.join(h.terminal("u"), "#", JoinSpec{.hash_prefix = true});
       },
       ChannelError::InvalidChannel},
      {"a new name CP932 cannot hold",
       [](ChannelRegistryHarness& h) { return h.join(h.terminal("u"), "#\xF0\x9F\x98\x80"); },
       ChannelError::InvalidChannel},
      {"an unregistered session",
       [](ChannelRegistryHarness& h) {
         // The name would be accepted; the session's state alone leads to the refusal.
         return h.join(h.terminal("u", TerminalSpec{.registered = false}), "#a");
       },
       ChannelError::StaleSession},
      {"a Leech into an existing dynamic channel",
       [](ChannelRegistryHarness& h) {
         // Another user opens #a, so the level 0 terminal meets a channel that exists. The same
         // level succeeds further down with #new, which it opens itself.
         h.joined(h.terminal("u"), "#a");
         return h.join(h.terminal("leech", TerminalSpec{.level = 0}), "#a");
       },
       ChannelError::PermissionDenied},
      {"a User below the channel's level",
       [](ChannelRegistryHarness& h) {
         // The registered definition is raised to Moderator, which puts the default terminal below
         // the entry level.
         ChannelDefinition definition = registered_definition("#staff");
         definition.min_level = UserLevel::Moderator;
         return h.join(h.terminal("u"), "#staff",
                       JoinSpec{.registered = registered_set({definition}, 1)});
       },
       ChannelError::PermissionDenied},
      {"a Leech may create while creation is on",
       [](ChannelRegistryHarness& h) {
         return h.join(h.terminal("leech", TerminalSpec{.level = 0}), "#new");
       },
       std::nullopt},
      {"no creation without the policy flag, even for an Admin",
       [](ChannelRegistryHarness& h) {
         // policy_checks = false stands for a join by invitation. It passes the per-user count
         // further down but cannot open a channel, whatever the user's level.
         return h.join(h.terminal("admin", TerminalSpec{.level = 3}), "#new",
                       JoinSpec{.policy_checks = false});
       },
       ChannelError::DynamicCreateDenied},
      {"a User while creation is off",
       [&](ChannelRegistryHarness& h) {
         return h.join(h.terminal("u"), "#new", JoinSpec{.policy = no_creation});
       },
       ChannelError::DynamicCreateDenied},
      {"a Moderator while creation is off",
       [&](ChannelRegistryHarness& h) {
         // Level 2 may create although allow_dynamic_create is false; the case before refuses the
         // same join to a User.
         return h.join(h.terminal("mod", TerminalSpec{.level = 2}), "#new",
                       JoinSpec{.policy = no_creation});
       },
       std::nullopt},
      {"the server's channel total",
       [&](ChannelRegistryHarness& h) {
         // #a brings the total to one, the maximum. The joiner is a Moderator on purpose of the
         // case: the total has no exemption for level 2, unlike the creation flag and the per-user
         // count.
         h.joined(h.terminal("u"), "#a");
         return h.join(h.terminal("mod", TerminalSpec{.level = 2}), "#b",
                       JoinSpec{.policy = policy_with([](auto& p) { p.max_channels_total = 1; })});
       },
       ChannelError::TooManyChannels},
      {"a User's channel count for a new channel",
       [&](ChannelRegistryHarness& h) {
         ChannelTerminal& u = h.terminal("u");
         h.joined(u, "#a");
         return h.join(u, "#b", JoinSpec{.policy = one_channel_each});
       },
       ChannelError::TooManyChannels},
      {"a Moderator's count does not hold back a channel it creates",
       [&](ChannelRegistryHarness& h) {
         // Same counts as in the case before, one channel held and one allowed, but at level 2 the
         // count is not applied.
         ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
         h.joined(mod, "#a");
         return h.join(mod, "#b", JoinSpec{.policy = one_channel_each});
       },
       std::nullopt},
      {"a User's channel count for an existing channel",
       [&](ChannelRegistryHarness& h) {
         return second_existing_channel(h, JoinSpec{.policy = one_channel_each});
       },
       ChannelError::TooManyChannels},
      {"an invitation join at the per-user count",
       [&](ChannelRegistryHarness& h) {
         // Differs from the case before in policy_checks alone, so the per-user count belongs to
         // the checks an invitation skips.
         return second_existing_channel(
             h, JoinSpec{.policy_checks = false, .policy = one_channel_each});
       },
       std::nullopt},
      {"an invitation join into a full channel",
       [&](ChannelRegistryHarness& h) {
         // The last argument is the member limit. With a and b inside, two of two places are
         // taken, and the invitation does not get c past that limit.
         ChannelDefinition definition = *ChannelDefinition::from_parts("#small", "t", false,
                                                                      UserLevel::User, 2);
         const auto set = registered_set({definition}, 1);
         h.joined(h.terminal("a"), "#small", JoinSpec{.registered = set});
         h.joined(h.terminal("b"), "#small", JoinSpec{.registered = set});
         return h.join(h.terminal("c"), "#small", JoinSpec{.policy_checks = false, .registered = set});
       },
       ChannelError::ChannelFull},
      {"the twenty-first member under an anonymous cap of 20",
       [&](ChannelRegistryHarness& h) {
         const auto set = registered_set({registered_definition("#anon", true)}, 1);
         const JoinSpec join_options{.policy = policy_with([](auto& p) { p.anonymous_user_cap = 20; }),
                             .registered = set};
         // user0 to user19 join under the same cap, so the twentieth is still admitted and "late"
         // is the first one over it.
         for (int i = 0; i < 20; ++i) {
           h.joined(h.terminal("user" + std::to_string(i)), "#anon", join_options);
         }
         return h.join(h.terminal("late"), "#anon", join_options);
       },
       ChannelError::ChannelFull},
      {"operator rights skip the member limit and the per-user count",
       [&](ChannelRegistryHarness& h) {
         // mod stands at both limits: a and b hold the two places, and #other is the one channel
         // allowed. It still gets in, since its level gives it operator rights.
         ChannelDefinition definition = *ChannelDefinition::from_parts("#small", "t", false,
                                                                      UserLevel::Moderator, 2);
         const auto set = registered_set({definition}, 1);
         h.joined(h.terminal("a", TerminalSpec{.level = 2}), "#small", JoinSpec{.registered = set});
         h.joined(h.terminal("b", TerminalSpec{.level = 2}), "#small", JoinSpec{.registered = set});
         ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
         h.joined(mod, "#other");
         return h.join(mod, "#small", JoinSpec{.policy = one_channel_each, .registered = set});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry, so channels and members of one case cannot count towards
    // the limits of the next.
    ChannelRegistryHarness h;
    const auto result = c.run(h);
    if (c.expected) {
      EXPECT_EQ(result, std::unexpected(*c.expected));
    } else {
      // error() may be called only on a result that holds no value, so the message tests the
      // result first.
      EXPECT_TRUE(result.has_value()) << (result ? "" : error_debug(result.error()));
    }
  }
}

// Whole frame lists are compared, so the order of the joiner's frames is checked as well as their
// content.
TEST(ChannelJoin, AJoinerGetsTheListTopicAndMotdWhileMembersAreTold) {
  ChannelRegistryHarness h;
  ChannelDefinition definition = registered_definition("#chat");
  // Three lines with mixed line ends become two 824 frames: CR LF and LF both end a line, the line
  // starting with ";" is dropped, and double quotes turn into backticks because the frame puts the
  // text between double quotes.
  definition.motd = "line one\r\n;a comment\nsay \"hi\"\n";
  const auto set = registered_set({definition}, 1);
  const JoinSpec join_options{.registered = set};
  // bob and Bob are one user with two terminals, since nicks are compared without case. The list
  // below must show that user once, while each terminal is told of joins separately.
  ChannelTerminal& bob = h.terminal("bob", TerminalSpec{.shared_files = 5, .link_type = 3});
  ChannelTerminal& bob2 = h.terminal("Bob", TerminalSpec{.shared_files = 5, .link_type = 3});
  ChannelTerminal& carol = h.terminal("carol", TerminalSpec{.level = 2, .cloaked = true});
  h.joined(bob, "#CHAT", join_options);
  h.joined(bob2, "#chat", join_options);
  h.joined(carol, "#chat", join_options);
  (void)h.received(bob);
  (void)h.received(bob2);
  (void)h.received(carol);

  // A User sees bob once and no cloaked member.
  ChannelTerminal& alice = h.terminal("alice", TerminalSpec{.shared_files = 9, .link_type = 2});
  // The list includes the joiner, with the 9 files and link type 2 of her own spec, so she is a
  // member by the time the list is made.
  EXPECT_EQ(h.joined(alice, "#chat", join_options),
            (std::vector<DecodedFrame>{{kAck, "#chat"},
                                       {kEntry, "#chat bob 5 3"},
                                       {kEntry, "#chat alice 9 2"},
                                       {kEnd, "#chat"},
                                       {kTopic, "#chat stored topic"},
                                       {kEmote, "#chat Server \"line one\""},
                                       {kEmote, "#chat Server \"say `hi`\""}}));
  // Each terminal is told; the cloaked Moderator too.
  for (ChannelTerminal* member : {&bob, &bob2, &carol}) {
    // messages keeps the frames grouped by message: one message with one frame for each terminal,
    // and nothing for the joins whose frames were discarded above.
    EXPECT_EQ(h.messages(*member),
              (std::vector<std::vector<DecodedFrame>>{{{kJoined, "#chat alice 9 2"}}}));
  }

  // A Moderator sees the cloaked member, is announced as operator to the operators, and
  // gets its own notice after the MOTD.
  ChannelTerminal& dave = h.terminal("dave", TerminalSpec{.level = 2});
  // announce_operator asks for the operator notices; without it dave's level alone is not shown to
  // lead to one here.
  const std::vector<DecodedFrame> frames =
      h.joined(dave, "#chat", JoinSpec{.announce_operator = true, .registered = set});
  // An assertion and not an expectation, because the index below relies on the size.
  ASSERT_EQ(frames.size(), 10U); // 405, bob, carol, alice, dave, 409, 410, two MOTD lines, notice
  // carol, hidden from alice, is listed for a level 2 joiner. Her spec sets no files or link type,
  // hence the zeros.
  EXPECT_EQ(frames[2], (DecodedFrame{kEntry, "#chat carol 0 0"}));
  EXPECT_EQ(frames.back(),
            (DecodedFrame{kPublic, "#chat Server hub set you as operator on channel #chat."}));
  // bob has no operator rights and gets the join line alone; carol, at level 2, gets the notice
  // after it.
  EXPECT_EQ(h.received(bob), (std::vector<DecodedFrame>{{kJoined, "#chat dave 0 0"}}));
  EXPECT_EQ(h.received(carol),
            (std::vector<DecodedFrame>{
                {kJoined, "#chat dave 0 0"},
                {kPublic, "#chat Server hub set dave as operator on channel #chat."}}));
}

TEST(ChannelJoin, ACloakedJoinerIsShownOnlyToModerators) {
  ChannelRegistryHarness h;
  ChannelTerminal& user = h.terminal("user");
  ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
  h.joined(user, "#c");
  h.joined(mod, "#c");
  (void)h.received(user);
  // The same join has to reach mod and leave user without a frame, although both are in the
  // channel.
  ChannelTerminal& ghost = h.terminal("ghost", TerminalSpec{.level = 3, .cloaked = true});
  h.joined(ghost, "#c");
  EXPECT_TRUE(h.received(user).empty());
  // mod needed no discarding: it was the last to join before ghost, and its own join frames were
  // returned by h.joined.
  EXPECT_EQ(h.received(mod), (std::vector<DecodedFrame>{{kJoined, "#c ghost 0 0"}}));
}

TEST(ChannelJoin, AListedOperatorOfAFullChannelIsAnnounced) {
  ChannelRegistryHarness h;
  ChannelDefinition definition = *ChannelDefinition::from_parts("#ops", "t", false, UserLevel::User, 2);
  // The list holds nicks, not sessions. It is matched without case below, where the terminals are
  // called olga and opal.
  ASSERT_TRUE(definition.set_operators(std::vector<std::string>{"Opal", "Olga"}, false));
  const auto set = registered_set({definition}, 1);
  ChannelTerminal& olga = h.terminal("olga");
  ChannelTerminal& plain = h.terminal("plain");
  h.joined(olga, "#ops", JoinSpec{.registered = set});
  h.joined(plain, "#ops", JoinSpec{.registered = set});
  (void)h.received(olga);
  (void)h.received(plain);

  // olga and plain fill the two places, yet opal enters as a listed operator. announce_operator is
  // not set here, so being on the list is enough for the notice.
  ChannelTerminal& opal = h.terminal("opal");
  const std::vector<DecodedFrame> frames = h.joined(opal, "#ops", JoinSpec{.registered = set});
  EXPECT_EQ(frames.back(),
            (DecodedFrame{kPublic, "#ops Server hub set you as operator on channel #ops."}));
  // olga is on the list and so has operator rights; plain, at the same level but not listed, sees
  // only the join line.
  EXPECT_EQ(h.received(olga),
            (std::vector<DecodedFrame>{
                {kJoined, "#ops opal 0 0"},
                {kPublic, "#ops Server hub set opal as operator on channel #ops."}}));
  EXPECT_EQ(h.received(plain), (std::vector<DecodedFrame>{{kJoined, "#ops opal 0 0"}}));
}

// Membership is kept by terminal, while announcements and counts go by user. The change record is
// read directly here because it tells the two apart.
TEST(ChannelJoin, ASecondTerminalJoinsQuietly) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  ChannelTerminal& bob2 = h.terminal("BOB");
  h.joined(alice, "#c");
  h.joined(bob, "#c");
  (void)h.received(alice);

  auto second = h.join(bob2, "#c");
  ASSERT_TRUE(second.has_value());
  // The terminal was recorded, so this is a change even though the other members have nothing new
  // to hear.
  EXPECT_TRUE(second->member_changed);
  EXPECT_FALSE(second->link_relay); // not the user's first terminal here
  EXPECT_TRUE(second->notifications.notifications.empty());
  // 100 is the member limit of a channel opened by a join under the default policy.
  EXPECT_EQ(h.registry->channel_snapshot("#c").value()->member_limit, 100U);
  ASSERT_EQ(h.registry->list_page(std::nullopt, 10)->summaries.size(), 1U);
  // Two users with three terminals: bob and BOB count as one.
  EXPECT_EQ(h.registry->list_page(std::nullopt, 10)->summaries[0].member_count, 2U);

  // The same terminal again changes nothing and sends nothing.
  const std::uint64_t revision = h.registry->current_revision();
  auto again = h.join(bob2, "#C");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->member_changed);
  EXPECT_TRUE(again->frames.empty());
  // A join without effect names no channel in its result, so a caller cannot count on
  // canonical_name after every success.
  EXPECT_FALSE(again->canonical_name);
  // The revision stands still, so a repeated join does not look like a change of the channel list.
  EXPECT_EQ(h.registry->current_revision(), revision);
}

// A join needs every affected terminal to be able to hold the names it would be sent. If one
// cannot, the whole join is refused and leaves no trace.
TEST(ChannelJoin, ANameAMemberCannotReadRecordsNothing) {
  ChannelRegistryHarness h;
  // With utf8 = false the terminal reads CP932, which has no form for the emoji nicks used below.
  ChannelTerminal& sjis = h.terminal("sjis", TerminalSpec{.utf8 = false});
  h.joined(sjis, "#c");
  const std::uint64_t revision = h.registry->current_revision();

  ChannelTerminal& smiley = h.terminal("\xF0\x9F\x98\x80");
  EXPECT_EQ(h.join(smiley, "#c"), std::unexpected(ChannelError::Encoding));
  // Revision, member handles and the joiner's own channel list are all as before, so the encoding
  // is settled before the membership is stored.
  EXPECT_EQ(h.registry->current_revision(), revision);
  EXPECT_EQ(h.registry->local_member_handles("#c")->size(), 1U);
  EXPECT_EQ(h.registry->channels_of_session(smiley.member.handle),
            std::vector<std::string>{});
  // The joiner's own CP932 cannot hold a member's name either.
  ChannelTerminal& utf = h.terminal("\xF0\x9F\x98\x81");
  // Opening #d works, as nobody there reads CP932 yet. The refusal comes with sjis2, whose member
  // list would have to hold this nick.
  h.joined(utf, "#d");
  ChannelTerminal& sjis2 = h.terminal("sjis2", TerminalSpec{.utf8 = false});
  EXPECT_EQ(h.join(sjis2, "#d"), std::unexpected(ChannelError::Encoding));
}

// The name is looked up as typed first. The prefix is added only when no such channel exists and
// the policy checks are on.
TEST(ChannelJoin, AHashPrefixCompletesNewNamesOnly) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  EXPECT_EQ(h.joined(alice, "chat", JoinSpec{.hash_prefix = true}).front(),
            (DecodedFrame{kAck, "#chat"}));
  // An existing channel named without "#" is joined as it is.
  h.joined(alice, "plain", JoinSpec{.hash_prefix = false});
  ChannelTerminal& bob = h.terminal("bob");
  EXPECT_EQ(h.joined(bob, "plain", JoinSpec{.hash_prefix = true}).front(),
            (DecodedFrame{kAck, "plain"}));
  // Without the policy flag a name is not completed.
  EXPECT_EQ(h.join(bob, "chat", JoinSpec{.policy_checks = false, .hash_prefix = true}),
            std::unexpected(ChannelError::DynamicCreateDenied));
}

// A log writer whose lines are kept for the test.
class JoinLogLines : public std::enable_shared_from_this<JoinLogLines> {
public:
  // The returned function holds a shared pointer to this object, so the lines outlive the fixture
  // if the writer still runs. The object must already be owned by a shared_ptr, or
  // shared_from_this throws.
  ChannelLogRunSink sink() {
    return [self = shared_from_this()](std::string_view channel,
                                       std::span<const std::string_view> lines,
                                       std::chrono::local_seconds) {
      // The sink runs on the writer's side while the test may be calling lines(), so both take the
      // lock.
      std::lock_guard lock(self->mutex_);
      for (const std::string_view line : lines) {
        // Drops the first 11 characters, which stand before the text the tests compare, such as
        // "alice joined". A shorter line would make substr throw.
        self->lines_.push_back(std::string(channel) + " | " + std::string(line.substr(11)));
      }
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while the writer goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  // Guards lines_, which the sink appends to and lines() copies.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A registry whose channel log writes its lines to `lines`.
class ChannelJoinLogTest : public ::testing::Test {
protected:
  // The body runs after all members are initialised, so writer is ready when the registry receives
  // it.
  ChannelJoinLogTest() { h.registry->install_channel_log(writer); }

  ChannelRegistryHarness h;
  std::shared_ptr<JoinLogLines> lines = std::make_shared<JoinLogLines>();
  ChannelLogFailureCount failures;
  // Must stay below lines and failures: members are initialised in the order they are declared,
  // and this initialiser uses both.
  std::shared_ptr<const ChannelLogWriter> writer = std::make_shared<const ChannelLogWriter>(
      ChannelLogWriter::start_with(lines->sink(), 1, start_detached_thread, failures));
};

// Three joins give one line: ALICE is a second terminal of alice, and bob joins after logging was
// switched off.
TEST_F(ChannelJoinLogTest, TheUsersFirstTerminalIsLogged) {
  h.joined(h.terminal("alice"), "#c");
  h.joined(h.terminal("ALICE"), "#c");
  // Switches logging off through the shared cell while the writer stays installed and running, so
  // the flush below still works.
  writer->enabled_cell()->store(false);
  h.joined(h.terminal("bob"), "#c");
  // Lines are written apart from the join, so the test waits up to ten seconds for them; reading
  // earlier could miss some.
  ASSERT_TRUE(writer->flush(std::chrono::seconds(10)));
  EXPECT_EQ(lines->lines(), std::vector<std::string>{"#c | alice joined"});
}

// Only local members' joins are logged: users of linked servers come and go unlogged.
TEST_F(ChannelJoinLogTest, MembersOnLinkedServersAreNotLogged) {
  // cid stays when ann leaves, so the channel still exists and has a linked member when bob joins.
  ASSERT_EQ(h.registry->set_linked_presence("#c", "ann", 10, 1, true), LinkedPresenceOutcome::Changed);
  ASSERT_EQ(h.registry->set_linked_presence("#c", "cid", 10, 2, true), LinkedPresenceOutcome::Changed);
  ASSERT_EQ(h.registry->set_linked_presence("#c", "ann", 10, 1, false),
            LinkedPresenceOutcome::Changed);
  h.joined(h.terminal("bob"), "#c");
  ASSERT_TRUE(writer->flush(std::chrono::seconds(10)));
  // Of the three linked changes and one local join, only the local join leaves a line.
  EXPECT_EQ(lines->lines(), std::vector<std::string>{"#c | bob joined"});
}

} // namespace
} // namespace kestrum::testing
