/*
 * The tests run channel jobs against a real database and a live registry, then compare both sides.
 * stored() reads the definition back from the database and live() takes the registry's snapshot,
 * so a job that changed one side alone is noticed. The store expects the revision its caller last
 * read, which is why revision() is fetched anew for direct writes. A trigger can make writes fail
 * to show in which order a job touches the two sides. The second fixture reuses the first for
 * creating, updating and unregistering registered channels.
 */
#include "channels/channel_list_jobs.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_runtime_policy_store.hpp"
#include "channels/registered_channel_store.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

// Jobs over a real main database and a live registry holding one registered channel
// ("#Reg", level 1, limit 50) and, once someone joins it, a dynamic one.
class ChannelJobsTest : public ::testing::Test {
protected:
  // Stores "#Reg" and then loads it into the registry, in that order, so both sides start out
  // equal.
  ChannelJobsTest() {
    auto definition =
        ChannelDefinition::from_parts("#Reg", "kept topic", false, UserLevel::User, 50);
    EXPECT_TRUE(definition.has_value());
    EXPECT_TRUE(store_registered_channel(db(), revision(), *definition, {},
                                         RegisteredChannelChange::Upsert));
    install();
  }

  const Database& db() const { return fixture_.database(); }
  // Read from the database on each call, since a successful store moves the number on.
  std::uint64_t revision() {
    return static_cast<std::uint64_t>(testing::number(
        fixture_, "SELECT revision FROM registered_channel_state WHERE singleton = 1"));
  }
  // A separate void function, because ASSERT cannot be used in a constructor.
  void install() {
    auto loaded = load_registered_channels(db());
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(h_.registry->apply_registered_channels(*loaded));
  }
  // The stored definition of `key`, or null.
  std::optional<ChannelDefinition> stored(std::string_view key) {
    auto loaded = load_registered_channels(db());
    EXPECT_TRUE(loaded.has_value());
    const ChannelDefinition* found = find_definition_by_key(loaded->definitions, key);
    // Copied out, because `found` refers to the list that ends with this call.
    return found ? std::optional(*found) : std::nullopt;
  }
  ChannelSnapshot live(std::string_view channel) {
    auto snapshot = h_.registry->channel_snapshot(channel);
    EXPECT_TRUE(snapshot.has_value() && snapshot->has_value()) << channel;
    // The outer level tells whether the lookup worked, the inner one whether the channel exists.
    // On failure a default snapshot lets the test go on after the reported error.
    return snapshot && *snapshot ? **snapshot : ChannelSnapshot{};
  }
  // The join itself creates the channel, and "host" is its one member; later checks on departed
  // nicks rely on that name.
  void make_dynamic(std::string channel) {
    h_.joined(h_.terminal("host", TerminalSpec{.level = 1}), std::move(channel));
  }
  // Every later write of a registered channel row fails.
  void fail_channel_writes() {
    fixture_.exec("CREATE TRIGGER refuse_channel_update BEFORE UPDATE ON registered_channels "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  testing::AccountDatabase fixture_;
  ChannelRegistryHarness h_;
  // Declared last because it is built from the database and the registry above; members are set up
  // in this order and destroyed in reverse.
  ChannelJobs jobs_{fixture_.database(), h_.registry, ProtocolLanguage::English};
};

TEST_F(ChannelJobsTest, LevelChangesFollowTheActorAndReachTheStoreOfARegisteredChannel) {
  make_dynamic("#dyn");
  using O = ChannelLevelChange::Outcome;
  struct LevelCase {
    std::string name;
    std::string channel;
    std::uint64_t actor;
    std::uint64_t level;
    O outcome;
  };
  // The rows build on each other. "#reg" starts at 1, so setting 1 is Unchanged before the next
  // row moves it to 2. "#dyn" is raised to 3 by level 3, and that makes the last row a refusal for
  // level 2. The first row shows that a User's level is checked before the channel is looked up.
  const std::vector<LevelCase> cases = {
      {"a User is refused without the channel", "#none", 1, 1, O::Refused},
      {"a Moderator may not set Admin", "#reg", 2, 3, O::Refused},
      {"no such channel", "#none", 3, 2, O::NoSuchChannel},
      {"the current level", "#reg", 2, 1, O::Unchanged},
      {"a Moderator sets Moderator", "#reg", 2, 2, O::Changed},
      {"a dynamic channel changes live only", "#dyn", 3, 3, O::Changed},
      {"a channel above the actor", "#dyn", 2, 2, O::Refused},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = jobs_.set_level(c.channel, c.actor, c.level);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->outcome, c.outcome);
  }
  EXPECT_EQ(live("#reg").min_level, 2U);
  EXPECT_EQ(stored("#reg")->min_level, UserLevel::Moderator);
  // The refused last row left the 3 in place.
  EXPECT_EQ(live("#dyn").min_level, 3U);
  EXPECT_FALSE(stored("#dyn").has_value());
}

TEST_F(ChannelJobsTest, AFailedStoreKeepsTheLiveChannelButTheTopicWhichGoesFirst) {
  fail_channel_writes();
  // The level and the limit are stored before the live channel changes, so a failed store leaves 1
  // and 50 live.
  EXPECT_EQ(jobs_.set_level("#reg", 3, 2).error(), ChannelError::Storage);
  EXPECT_EQ(live("#reg").min_level, 1U);
  EXPECT_EQ(jobs_.set_limit("#reg", 9).error(), ChannelError::Storage);
  EXPECT_EQ(live("#reg").member_limit, 50U);
  // The topic goes live first and is not taken back: after the error the registry has "new topic"
  // and the database "kept topic".
  EXPECT_EQ(jobs_.set_topic("#reg", "new topic", false).error(), ChannelError::Storage);
  EXPECT_EQ(live("#reg").topic, "new topic");
  EXPECT_EQ(stored("#reg")->topic, "kept topic");
}

TEST_F(ChannelJobsTest, JobsInARowEachStoreAgainstTheRevisionTheLastLeft) {
  // Nothing is reloaded between the three jobs. Each changes another field, so finding 9, "second"
  // and Admin together shows that no job wrote back an outdated definition.
  ASSERT_TRUE(jobs_.set_limit("#reg", 9).has_value());
  ASSERT_TRUE(jobs_.set_topic("#reg", "second", false).has_value());
  ASSERT_TRUE(jobs_.set_level("#reg", 3, 3).has_value());
  const auto kept = stored("#reg");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->member_limit(), 9U);
  EXPECT_EQ(kept->topic, "second");
  EXPECT_EQ(kept->min_level, UserLevel::Admin);
  // A store that another writer moved on meanwhile would conflict: the revision read by
  // each job is the one its store expects.
  EXPECT_EQ(stored("#reg")->name(), "#Reg");
}

TEST_F(ChannelJobsTest, ModesRegisterAndUnregisterWhileTheLiveChannelStays) {
  make_dynamic("#dyn");
  auto registered =
      jobs_.set_modes("#dyn", ChannelModes::kModerated, RegistrationRequest::Register);
  // The outer value says the job ran, the inner one that the channel exists; the last check of
  // this test has the first without the second.
  ASSERT_TRUE(registered.has_value() && registered->has_value());
  // The request adds the registered bit by itself: the caller passed kModerated alone.
  EXPECT_EQ((*registered)->new_value, ChannelModes::kModerated | ChannelModes::kRegistered);
  ASSERT_TRUE(stored("#dyn").has_value());
  EXPECT_TRUE(stored("#dyn")->is_moderated);
  EXPECT_TRUE(live("#dyn").locally_defined);

  // REGISTERED among the bits without a request leaves the registration alone.
  auto same = jobs_.set_modes("#dyn", live("#dyn").modes, RegistrationRequest::Unchanged);
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((*same)->old_value, (*same)->new_value);

  auto unregistered = jobs_.set_modes("#dyn", 0, RegistrationRequest::Unregister);
  ASSERT_TRUE(unregistered.has_value() && unregistered->has_value());
  // The row is gone, but the live channel remains with its member and with its mode bits at 0.
  EXPECT_FALSE(stored("#dyn").has_value());
  EXPECT_FALSE(live("#dyn").locally_defined);
  EXPECT_EQ(live("#dyn").modes, 0U);
  EXPECT_FALSE(jobs_.set_modes("#none", 0, RegistrationRequest::Unchanged)->has_value());
}

TEST_F(ChannelJobsTest, RegistrationAnswersTheExistingChannelAndTheChannelLimit) {
  auto created = jobs_.register_channel("fresh", true, false);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->outcome, ChannelRegistration::Outcome::Created);
  // The missing "#" is put in front, and the answer carries the final name.
  EXPECT_EQ(created->name, "#fresh");
  EXPECT_TRUE(stored("#fresh").has_value());
  EXPECT_TRUE(live("#fresh").locally_defined);

  auto existing = jobs_.register_channel("#REG", true, false);
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->outcome, ChannelRegistration::Outcome::Exists);
  // Found without regard to case and answered in the stored spelling, not the one asked for.
  EXPECT_EQ(existing->name, "#Reg");

  // "#Reg" and "#fresh" already fill a limit of 2. The policy is changed in the database alone, so
  // the next job has to read it from there.
  fixture_.exec("UPDATE channel_runtime_policy SET max_channels_total = 2, revision = 2");
  auto full = jobs_.register_channel("third", true, true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->outcome, ChannelRegistration::Outcome::TooManyChannels);
  // A refusal names the channel as it would have been created.
  EXPECT_EQ(full->name, "#third");
  EXPECT_FALSE(stored("#third").has_value());
  // Without the count check the same creation goes through.
  EXPECT_EQ(jobs_.register_channel("third", true, false)->outcome,
            ChannelRegistration::Outcome::Created);
}

TEST_F(ChannelJobsTest, AnAdminDropsChannelsBelowItsLevelAndConsoleChannels) {
  make_dynamic("#three");
  make_dynamic("#five");
  // Set directly in the registry, which skips the checks of the level job.
  ASSERT_TRUE(h_.registry->set_min_level("#three", 3));
  ASSERT_TRUE(h_.registry->set_min_level("#five", 5));
  // Equal levels refuse, 3 against 3, while the higher level 5 goes through below. The rule is
  // therefore not a plain comparison.
  EXPECT_EQ(jobs_.drop_channel("#three", 3)->outcome, ChannelDropResult::Outcome::Refused);
  EXPECT_TRUE(h_.registry->channel_snapshot("#three")->has_value());
  auto dropped = jobs_.drop_channel("#five", 3);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->outcome, ChannelDropResult::Outcome::Applied);
  // The nicks of those put out are returned by the job.
  EXPECT_EQ(dropped->departed_nicks, std::vector<std::string>{"host"});
  EXPECT_FALSE(h_.registry->channel_snapshot("#five")->has_value());
  // A registered channel goes with its registration.
  EXPECT_EQ(jobs_.drop_channel("#reg", 3)->outcome, ChannelDropResult::Outcome::Applied);
  EXPECT_FALSE(stored("#reg").has_value());
  // The second drop finds nothing, so the first removed the live channel as well as the stored
  // one.
  EXPECT_EQ(jobs_.drop_channel("#reg", 3)->outcome, ChannelDropResult::Outcome::NoSuchChannel);
}

TEST_F(ChannelJobsTest, AClearEmptiesTheChannelAndTellsTheOperatorsOnce) {
  make_dynamic("#dyn");
  std::vector<std::string> told;
  // Collects the names passed to the callback, which shows both how often it ran and which
  // spelling it got.
  const auto notify = [&told](const std::string& name) { told.push_back(name); };
  // Refused at level 1, and without a callback: `told` holds a single entry after the second call.
  EXPECT_EQ(jobs_.clear_channel("#dyn", 1, notify)->outcome,
            ClearChannelOutcome::Outcome::LevelTooHigh);
  auto cleared = jobs_.clear_channel("#DYN", 2, notify);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->outcome, ClearChannelOutcome::Outcome::Cleared);
  // Asked for as "#DYN", answered in the channel's own spelling.
  EXPECT_EQ(cleared->name, "#dyn");
  EXPECT_EQ(told, std::vector<std::string>{"#dyn"});
  // A dynamic channel left empty goes; a registered one stays.
  EXPECT_FALSE(h_.registry->channel_snapshot("#dyn")->has_value());
  EXPECT_EQ(jobs_.clear_channel("#reg", 2, notify)->outcome, ClearChannelOutcome::Outcome::Cleared);
  EXPECT_TRUE(h_.registry->channel_snapshot("#reg")->has_value());
  EXPECT_EQ(jobs_.clear_channel("#none", 2, notify)->outcome,
            ClearChannelOutcome::Outcome::NoSuchChannel);
}

TEST_F(ChannelJobsTest, AClearThatSomeoneRacesStillAnswersCleared) {
  make_dynamic("#race");
  // Someone joins between the eviction and the removal of the emptied channel.
  ChannelTerminal& late = h_.terminal("late");
  // The callback runs inside the clear, after "host" has been put out, which makes the race
  // repeatable without threads.
  const auto join_meanwhile = [&](const std::string&) { h_.joined(late, "#race"); };
  auto cleared = jobs_.clear_channel("#race", 2, join_meanwhile);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->outcome, ClearChannelOutcome::Outcome::Cleared);
  // The late joiner is not among the departed, and the channel stays because it is no longer empty
  // when its removal is tried.
  EXPECT_EQ(cleared->departed_nicks, std::vector<std::string>{"host"});
  EXPECT_TRUE(h_.registry->channel_snapshot("#race")->has_value());
}

TEST_F(ChannelJobsTest, BansCompareIgnoringCaseAndARegisteredChannelStoresThem) {
  auto added = jobs_.edit_bans("#reg", std::nullopt, 5, BanEditKind::Add, "foo");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->changed);
  // "Foo" equals the existing "foo", so nothing changes, the first spelling is kept and the call
  // is still a success.
  auto again = jobs_.edit_bans("#reg", std::nullopt, 5, BanEditKind::Add, "Foo");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->name, "#Reg");
  EXPECT_EQ(load_channel_bans(db())->at("#reg"), std::vector<std::string>{"foo"});

  auto removed = jobs_.edit_bans("#reg", std::nullopt, 5, BanEditKind::Remove, "FOO");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->changed);
  EXPECT_TRUE(removed->bans.empty());
  EXPECT_TRUE(live("#reg").bans.empty());
  // Removing the last ban takes away the channel's whole entry instead of leaving an empty list.
  EXPECT_FALSE(load_channel_bans(db())->contains("#reg"));
  // Clearing a list that is already empty is no error, but does not count as a change.
  EXPECT_FALSE(jobs_.edit_bans("#reg", std::nullopt, 5, BanEditKind::Clear, "")->changed);

  // A User without operator rights is refused; a missing channel is no error.
  EXPECT_EQ(jobs_.edit_bans("#reg", std::string_view("joe"), 1, BanEditKind::Add, "x").error(),
            ChannelError::PermissionDenied);
  // The call succeeds with an empty name; that is how a caller tells a missing channel from an
  // edit without effect.
  EXPECT_FALSE(jobs_.edit_bans("#none", std::nullopt, 5, BanEditKind::Add, "x")->name.has_value());
}

TEST_F(ChannelJobsTest, VoiceOutcomesFollowTheTargets) {
  // Chosen so that each target meets another outcome at level 3: "plain" can be voiced, "bad
  // name!" is not a usable nick and "mod" is a Moderator.
  const std::vector<VoiceTarget> targets = {{"plain", 1}, {"bad name!", 1}, {"mod", 2}};
  // Not moderated: nothing changes.
  auto refused = jobs_.set_voices("admin", 3, "#reg", targets, false);
  ASSERT_TRUE(refused.has_value());
  // An `error` other than 0 concerns the whole call and leaves the outcomes empty: 3 for a channel
  // that is not moderated, and further down 2 for an actor without rights and 1 for a missing
  // channel.
  EXPECT_EQ(refused->error, 3);
  EXPECT_EQ(refused->name, std::optional<std::string>("#Reg"));
  EXPECT_TRUE(refused->outcomes.empty());
  EXPECT_TRUE(live("#reg").voices.empty());
  // The registered bit is passed along with the moderated one, and Unchanged keeps the
  // registration as it is.
  ASSERT_TRUE(jobs_.set_modes("#reg", ChannelModes::kModerated | ChannelModes::kRegistered,
                              RegistrationRequest::Unchanged));

  auto voiced = jobs_.set_voices("admin", 3, "#reg", targets, false);
  ASSERT_TRUE(voiced.has_value());
  EXPECT_EQ(voiced->error, 0);
  // One code per target in the order given. A bad target does not stop the others: "plain" is
  // voiced and stored although the next two fail.
  EXPECT_EQ(voiced->outcomes, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(live("#reg").voices, std::vector<std::string>{"plain"});
  EXPECT_EQ(stored("#reg")->voices(), std::vector<std::string>{"plain"});
  EXPECT_EQ(jobs_.set_voices("joe", 1, "#reg", targets, false)->error, 2);
  EXPECT_EQ(jobs_.set_voices("admin", 3, "#none", targets, false)->error, 1);
  auto unvoiced = jobs_.set_voices(
      "admin", 3, "#reg", std::vector<VoiceTarget>{{"PLAIN", std::nullopt}, {"x", 1}}, true);
  ASSERT_TRUE(unvoiced.has_value());
  // "PLAIN" matches the voice "plain" and needs no level to be removed; "x" held no voice and gets
  // 3.
  EXPECT_EQ(unvoiced->outcomes, (std::vector<std::uint8_t>{0, 3}));
}

TEST_F(ChannelJobsTest, OperatorsOfARegisteredChannelAreStoredAndInstalled) {
  auto edit = jobs_.set_operators(2, "#reg", std::vector<OperatorEditTarget>{{"amy"}}, false);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->outcomes, std::vector<OperatorEditOutcome>{OperatorEditOutcome::Applied});
  EXPECT_EQ(stored("#reg")->operators(), std::vector<std::string>{"amy"});
  EXPECT_EQ(live("#reg").operators, std::vector<std::string>{"amy"});
  // Raised straight in the registry, not through a job. With the actor and the channel both at 2
  // the edit is turned down, where 2 against 1 was applied above.
  ASSERT_TRUE(h_.registry->set_min_level("#reg", 2));
  auto refused = jobs_.set_operators(2, "#reg", std::vector<OperatorEditTarget>{{"bob"}}, false);
  ASSERT_TRUE(refused.has_value());
  // The refusal is an outcome per target; the call itself still returns a value.
  EXPECT_EQ(refused->outcomes,
            std::vector<OperatorEditOutcome>{OperatorEditOutcome::NotApplicable});
}

} // namespace
} // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// Inherits the database, the registry and "#Reg", so its tests start with one registered channel
// in place.
class RegisteredChannelAdministrationTest : public ChannelJobsTest {
protected:
  std::expected<std::string, RegisteredChannelUpsertError>
  upsert(const std::string& name, bool create, const std::string& topic = "",
         bool anonymous = false) {
    // Private, Moderator and 30 all differ from how "#Reg" was made (public, User, 50), so an
    // update shows in each of these fields.
    return jobs_.upsert_registered_channel(
        RegisteredChannelRequest{name, topic, true, UserLevel::Moderator, 30, anonymous}, create);
  }
  // The names come in the order the store returns them, so a comparison checks the positions too.
  std::vector<std::string> stored_names() {
    std::vector<std::string> names;
    const auto loaded = load_registered_channels(db());
    for (const ChannelDefinition& definition : loaded->definitions) {
      names.push_back(definition.name());
    }
    return names;
  }
};

TEST_F(RegisteredChannelAdministrationTest, CreationsAndUpdatesAnswerByName) {
  using Error = RegisteredChannelUpsertError;
  // With `create` set an existing name is an error, and without it a missing one is; there is no
  // silent switch between the two. Names are compared without case here as well.
  EXPECT_EQ(upsert("#REG", true), std::unexpected(Error::Duplicate));
  EXPECT_EQ(upsert("#other", false), std::unexpected(Error::NotFound));
  EXPECT_EQ(upsert("a#b", true), std::unexpected(Error::Invalid));
  // A name without "#" is accepted and kept as given, unlike register_channel, which turned
  // "fresh" into "#fresh".
  EXPECT_EQ(upsert("Lobby", true, "", true), "Lobby");
  const std::optional<ChannelDefinition> lobby = stored("lobby");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ(lobby->name(), "Lobby");
  EXPECT_TRUE(lobby->is_anonymous);
  // The anonymous flag is stored without a label, so the label may be empty on an anonymous
  // channel.
  EXPECT_TRUE(lobby->anonymous_label.empty());
  // The request came with an empty topic and no message of the day, so the creation itself must
  // have filled in both.
  EXPECT_FALSE(lobby->topic.empty());
  EXPECT_FALSE(lobby->motd.empty());
  EXPECT_EQ(live("lobby").name, "Lobby");
  EXPECT_TRUE(live("lobby").locally_defined);
}

TEST_F(RegisteredChannelAdministrationTest, AnUpdateKeepsWhatTheRequestDoesNotCarry) {
  ASSERT_EQ(upsert("#Second", true), "#Second");
  // Operators, voices and bans have no place in the request. They are written directly to the
  // store here, which gives the update something it could lose.
  ASSERT_TRUE(set_registered_channel_operators(db(), revision(), "#Reg", std::vector<std::string>{"Op1"}));
  ASSERT_TRUE(set_registered_channel_voices(db(), revision(), "#Reg", std::vector<std::string>{"Voice1"}));
  ASSERT_TRUE(replace_channel_bans(db(), "#Reg", std::vector<std::string>{"troll!*"}));
  const std::string motd = stored("#reg")->motd;

  // The answer is the stored spelling "#Reg", so an update does not rename a channel to the case
  // it was asked with.
  EXPECT_EQ(upsert("#reg", false, "new topic"), "#Reg");
  const std::optional<ChannelDefinition> updated = stored("#reg");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->topic, "new topic");
  EXPECT_TRUE(updated->is_private);
  EXPECT_EQ(updated->min_level, UserLevel::Moderator);
  EXPECT_EQ(updated->member_limit(), 30);
  EXPECT_EQ(updated->operators(), std::vector<std::string>{"Op1"});
  EXPECT_EQ(updated->voices(), std::vector<std::string>{"Voice1"});
  EXPECT_EQ(updated->motd, motd);
  EXPECT_EQ(load_channel_bans(db())->at("#reg"), std::vector<std::string>{"troll!*"});
  // The updated channel keeps its first place and does not move behind "#Second".
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"#Reg", "#Second"}));
  EXPECT_EQ(live("#reg").topic, "new topic");
  EXPECT_EQ(live("#reg").member_limit, 30);
}

TEST_F(RegisteredChannelAdministrationTest, AFullListTakesNoMoreChannels) {
  std::vector<ChannelDefinition> full = load_registered_channels(db())->definitions;
  // Counting starts at the number already stored, so the list ends at exactly
  // kMaxRegisteredChannels, "#Reg" included.
  for (std::size_t i = full.size(); i < kMaxRegisteredChannels; ++i) {
    full.push_back(*ChannelDefinition::from_parts("#c" + std::to_string(i), "", false,
                                                  UserLevel::User, 50));
  }
  // This goes to the database and not to the registry, so the refusal that follows is decided by
  // the stored list.
  ASSERT_TRUE(replace_registered_channels(db(), revision(), full));
  EXPECT_EQ(upsert("#onemore", true), std::unexpected(RegisteredChannelUpsertError::TooMany));
  EXPECT_FALSE(stored("#onemore").has_value());
}

TEST_F(RegisteredChannelAdministrationTest, UnregisteringKeepsTheOthersInOrder) {
  ASSERT_EQ(upsert("#b", true), "#b");
  ASSERT_EQ(upsert("#c", true), "#c");
  // An unknown name and a malformed one give the same error.
  EXPECT_EQ(jobs_.unregister_channel("#nothere"), std::unexpected(ChannelError::InvalidChannel));
  EXPECT_EQ(jobs_.unregister_channel("bad\nname"), std::unexpected(ChannelError::InvalidChannel));
  EXPECT_EQ(jobs_.unregister_channel("#REG"), "#Reg");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"#b", "#c"}));
  // Three channels became two, and a highest sort_order of 1 shows that the gap left by the first
  // one was closed.
  EXPECT_EQ(testing::number(fixture_, "SELECT max(sort_order) FROM registered_channels"), 1);
  // The live channel, empty and no longer registered, is gone.
  EXPECT_FALSE(*h_.registry->channel_snapshot("#reg"));
}

TEST_F(RegisteredChannelAdministrationTest, TheMotdOfARegisteredChannelIsStoredByAnyCase) {
  ASSERT_EQ(upsert("#b", true), "#b");
  const std::uint64_t before = revision();
  // The text is kept as given, with the line break and the line that starts with ";".
  EXPECT_EQ(jobs_.set_channel_motd("#REG", "first line\n;not sent"), "#Reg");
  EXPECT_EQ(stored("#reg")->motd, "first line\n;not sent");
  // One change moves the revision by exactly one, while the topic and the order of the channels
  // stay.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(stored("#reg")->topic, "kept topic");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"#Reg", "#b"}));

  // Unknown, malformed and empty names share the NotFound answer.
  for (const std::string name : {"#nothere", "bad\nname", ""}) {
    EXPECT_EQ(jobs_.set_channel_motd(name, "x"), std::unexpected(ChannelMotdError::NotFound)) << name;
  }
  // A store that fails changes nothing.
  fixture_.exec("CREATE TRIGGER refuse_revision BEFORE UPDATE ON registered_channel_state "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger blocks the revision row and not the channel row. That the old text is still there
  // afterwards shows that the two writes succeed or fail together.
  EXPECT_EQ(jobs_.set_channel_motd("#reg", "other"), std::unexpected(ChannelMotdError::Unavailable));
  EXPECT_EQ(stored("#reg")->motd, "first line\n;not sent");
}

} // namespace
} // namespace kestrum::testing
