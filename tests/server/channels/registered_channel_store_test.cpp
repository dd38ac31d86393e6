/*
 * Exercises the stored set of registered channels, with their bans, operators and voices, against
 * a real SQLite database. Writers pass the revision they last saw: a mismatch is refused, and a
 * successful change to the channel set stores the next revision and returns the new snapshot.
 * Changing bans alone leaves the revision as it was. Tests mix store calls with raw SQL, both to
 * create rows the store would not write and to look at tables without going through the reader.
 * Refused calls are followed by checks that nothing was changed.
 */
#include "channels/registered_channel_store.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "persistence/names/login_names.hpp"
#include "server/channels/revision_race.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;
using Names = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so every test starts from its own fresh
// database at revision 1 and nothing carries over.
class RegisteredChannelStoreTest : public ::testing::Test {
protected:
  const Database& db() const { return fixture_.database(); }

  // Throws instead of using ASSERT_ macros, which need a function returning void. A refused
  // definition thus ends the test at once and is not mistaken for a store failure.
  static ChannelDefinition definition(std::string_view name, std::string topic = "topic") {
    auto made = ChannelDefinition::from_parts(name, std::move(topic), false, UserLevel::User, 100);
    if (!made) {
      throw std::logic_error("test definition refused");
    }
    return std::move(*made);
  }

  // Reads the number by SQL, not through the loader, so it still works while the channel rows are
  // broken and every load fails.
  std::uint64_t revision() {
    return static_cast<std::uint64_t>(testing::number(
        fixture_, "SELECT revision FROM registered_channel_state WHERE singleton = 1"));
  }

  // Goes through the loader, so the names come in stored order and a set the loader refuses throws
  // here.
  Names stored_names() {
    auto loaded = load_registered_channels(db());
    if (!loaded) {
      throw std::runtime_error(error_debug(loaded.error()));
    }
    Names names;
    for (const ChannelDefinition& d : loaded->definitions) {
      names.push_back(d.name());
    }
    return names;
  }

  // Reads the ban table directly, in list order. An unknown channel simply gives an empty list,
  // which is how the tests see that bans have gone.
  Names stored_bans(std::string_view channel) {
    Names bans;
    auto statement =
        fixture_.connection()
            .prepare("SELECT ban FROM channel_bans WHERE channel_name = ?1 ORDER BY sort_order")
            .value();
    (void)statement.bind_all(channel);
    while (statement.step().value()) {
      bans.push_back(statement.read_text(0).value());
    }
    return bans;
  }

  // Registers `name` at the current revision with `bans`; throws on failure.
  RegisteredChannelSnapshot add(const ChannelDefinition& d, const Names& bans = {}) {
    // The revision is read right before the write, so this helper cannot conflict as long as
    // nothing else writes in between.
    auto stored =
        store_registered_channel(db(), revision(), d, bans, RegisteredChannelChange::Upsert);
    if (!stored) {
      throw std::runtime_error(error_debug(stored.error()));
    }
    return std::move(*stored);
  }

  // A raw row; the fixture's connection ignores CHECK constraints.
  void insert_row(std::string_view values) {
    // The values are pasted in as SQL text, not bound. Callers can therefore write blobs such as
    // X'41' or expressions such as 'a' || char(10), and must do their own quoting, in the column
    // order given here: the fifth value is the position, the sixth the member limit.
    fixture_.exec(fmt::format(
        "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, "
        "member_limit, operators_json, is_moderated, is_topic_changeable, voices_json, motd, "
        "is_anonymous, anonymous_label) VALUES ({})",
        values));
  }

  testing::AccountDatabase fixture_;
};

TEST_F(RegisteredChannelStoreTest, FreshDatabaseAndRevisionChecks) {
  const auto loaded = load_registered_channels(db());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  EXPECT_TRUE(loaded->definitions.empty());
  EXPECT_EQ(loaded->revision, 1U);

  // Revision 2 is ahead of the stored 1 and is refused just as an outdated one would be: the two
  // must be equal.
  const auto stale =
      store_registered_channel(db(), 2, definition("#a"), {}, RegisteredChannelChange::Upsert);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, StoreKind::RevisionConflict);
  EXPECT_EQ(revision(), 1U);

  // The largest revision is refused before the database is opened (this one cannot be).
  const Database unreachable = Database::without_migration("/nonexistent/kestrum/main.sqlite");
  // A successful write stores the given revision plus one, and the largest 64-bit value has no
  // successor.
  const auto overflow =
      store_registered_channel(unreachable, std::numeric_limits<std::uint64_t>::max(),
                               definition("#a"), {}, RegisteredChannelChange::Upsert);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind, StoreKind::RevisionOverflow);
  // With an ordinary revision the same path gives Persistence, which shows that the overflow above
  // was found without opening anything.
  const auto unopened = store_registered_channel(unreachable, 1, definition("#a"), {},
                                                 RegisteredChannelChange::Upsert);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().kind, StoreKind::Persistence);

  // Revisions begin at 1, so a stored 0 makes the whole set invalid even though no channel row is
  // wrong.
  fixture_.exec("UPDATE registered_channel_state SET revision = 0");
  const auto zero = load_registered_channels(db());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, StoreKind::InvalidStoredChannel);
}

TEST_F(RegisteredChannelStoreTest, RegistersUpToTheLimit) {
  // Starts one short of the limit of 1023, so a single registration reaches it and the next one
  // crosses it.
  std::vector<ChannelDefinition> many;
  for (int i = 0; i < 1022; ++i) {
    many.push_back(definition(fmt::format("#c{}", i)));
  }
  // Replacing the set is one change however many channels it holds: 1022 rows move the revision
  // from 1 to 2.
  ASSERT_TRUE(replace_registered_channels(db(), 1, many).has_value());
  ASSERT_EQ(revision(), 2U);

  const auto last =
      store_registered_channel(db(), 2, definition("#last"), {}, RegisteredChannelChange::Upsert);
  ASSERT_TRUE(last.has_value()) << error_debug(last.error());
  EXPECT_EQ(last->definitions.size(), 1023U);
  EXPECT_EQ(last->definitions.back().name(), "#last");
  EXPECT_EQ(last->revision, 3U);

  const auto refused =
      store_registered_channel(db(), 3, definition("#more"), {}, RegisteredChannelChange::Upsert);
  // The refusal leaves the revision at 3, so the replacement below can still name 3 and fail on
  // the count, not on a conflict.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreKind::TooManyChannels);
  EXPECT_EQ(revision(), 3U);

  // Two more names make 1024, one over the limit. They continue the numbering from #c1021, so no
  // duplicate can be the reason for the refusal.
  many.push_back(definition("#c1022"));
  many.push_back(definition("#c1023"));
  const auto too_many = replace_registered_channels(db(), 3, many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, StoreKind::TooManyChannels);
}

TEST_F(RegisteredChannelStoreTest, UnregisteringMovesLaterChannelsUp) {
  // The channels take positions 0, 1 and 2. Removing the first must pull the other two down,
  // because a gap would make every later load fail.
  add(definition("#a"), {"x", "y"});
  add(definition("#b"));
  add(definition("#c"), {"z"});
  const std::uint64_t before = revision();

  // The name is matched without regard to ASCII letter case, so "#A" removes "#a". The ban list
  // passed along has no effect when unregistering.
  const auto removed = store_registered_channel(db(), before, definition("#A"), Names{"ignored"},
                                                RegisteredChannelChange::Unregister);
  ASSERT_TRUE(removed.has_value()) << error_debug(removed.error());
  ASSERT_EQ(removed->definitions.size(), 2U);
  EXPECT_EQ(removed->definitions[0].name(), "#b");
  EXPECT_EQ(removed->definitions[1].name(), "#c");
  EXPECT_EQ(removed->revision, before + 1);
  // The reader refuses gaps, so a load proves the positions are 0 and 1.
  EXPECT_EQ(stored_names(), (Names{"#b", "#c"}));
  // Bans leave with their channel, while those of "#c" survive its move from position 2 to 1.
  EXPECT_TRUE(stored_bans("#a").empty());
  EXPECT_EQ(stored_bans("#c"), Names{"z"});

  // Unregistering what is not stored changes nothing but the revision.
  const auto unknown = store_registered_channel(db(), before + 1, definition("#zz"), {},
                                                RegisteredChannelChange::Unregister);
  ASSERT_TRUE(unknown.has_value()) << error_debug(unknown.error());
  EXPECT_EQ(unknown->definitions, removed->definitions);
  EXPECT_EQ(unknown->revision, before + 2);
}

TEST_F(RegisteredChannelStoreTest, UpsertKeepsTheStoredNameAndItsOwnFields) {
  ChannelDefinition lobby = definition("lobby", "old topic");
  ASSERT_TRUE(lobby.set_operators(Names{"Op"}, false));
  ASSERT_TRUE(lobby.set_voices(Names{"Vo"}, false));
  lobby.motd = "hello";
  lobby.is_anonymous = true;
  lobby.anonymous_label = "anon";
  // The first upsert creates the row, the second finds it under the same key. The two differ in
  // what they take over, so the definition below sets every field the update must ignore as well
  // as those it must apply.
  const auto first = add(lobby, {"x", "y"});
  ASSERT_EQ(first.definitions.size(), 1U);
  EXPECT_EQ(first.definitions[0], lobby); // a new channel is stored with every field
  EXPECT_EQ(load_channel_bans(db()).value(), (ChannelBanMap{{"lobby", {"x", "y"}}}));

  // An update takes topic, privacy, minimum level, member limit and the two moderation flags from
  // the caller. The stored spelling of the name, operators, voices, motd and the anonymity
  // settings stay, so a caller cannot change those through an upsert.
  auto upper = ChannelDefinition::from_parts("LOBBY", "new topic", true, UserLevel::Moderator, 50);
  ASSERT_TRUE(upper.has_value());
  upper->is_moderated = true;
  upper->is_topic_changeable = true;
  upper->motd = "other";
  upper->is_anonymous = false;
  ASSERT_TRUE(upper->set_operators(Names{"Other"}, false));
  // The ban list belongs to the call and replaces the stored one even on an update: passing none
  // deletes "x" and "y".
  const auto updated = add(*upper, {});
  ASSERT_EQ(updated.definitions.size(), 1U);
  const ChannelDefinition& stored = updated.definitions[0];
  EXPECT_EQ(stored.name(), "lobby");
  EXPECT_EQ(stored.topic, "new topic");
  EXPECT_TRUE(stored.is_private);
  EXPECT_EQ(stored.min_level, UserLevel::Moderator);
  EXPECT_EQ(stored.member_limit(), 50U);
  EXPECT_TRUE(stored.is_moderated);
  EXPECT_TRUE(stored.is_topic_changeable);
  EXPECT_EQ(stored.operators(), Names{"Op"});
  EXPECT_EQ(stored.voices(), Names{"Vo"});
  EXPECT_EQ(stored.motd, "hello");
  EXPECT_TRUE(stored.is_anonymous);
  EXPECT_EQ(stored.anonymous_label, "anon");
  EXPECT_TRUE(stored_bans("lobby").empty());
}

TEST_F(RegisteredChannelStoreTest, BanLists) {
  add(definition("#a"), {"one"});
  const std::uint64_t before = revision();

  // An empty ban refuses the whole change, the channel's own row included.
  const auto empty_ban = store_registered_channel(db(), before, definition("#b"), Names{"ok", ""},
                                                  RegisteredChannelChange::Upsert);
  ASSERT_FALSE(empty_ban.has_value());
  EXPECT_EQ(empty_ban.error().kind, StoreKind::InvalidChannel);
  EXPECT_EQ(stored_names(), Names{"#a"});

  struct Case {
    const char* what;
    std::string channel;
    Names bans;
    std::optional<StoreKind> error;
  };
  // Order matters: the first row stores X and y, and each later row must fail and leave exactly
  // those. The name must be spelled as stored, since "#A" is treated like an unknown channel. A
  // repeated ban is reported as Storage, an empty one as InvalidChannel.
  const Case cases[] = {
      {"replaced", "#a", {"X", "y"}, std::nullopt},
      {"repeat ignoring case", "#a", {"X", "x"}, StoreKind::Storage},
      {"empty ban", "#a", {"z", ""}, StoreKind::InvalidChannel},
      {"other letter case of the name", "#A", {"z"}, StoreKind::InvalidStoredChannel},
      {"unknown channel", "#none", {"z"}, StoreKind::InvalidStoredChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto replaced = replace_channel_bans(db(), c.channel, c.bans);
    // Success becomes an empty optional, so one comparison covers both the rows that must pass and
    // those that must fail with a given kind.
    EXPECT_EQ(replaced.has_value() ? std::nullopt : std::optional(replaced.error().kind), c.error);
    EXPECT_EQ(stored_bans("#a"), (Names{"X", "y"})); // failures leave the first result
  }
  // An empty list is a valid replacement and clears the bans, unlike an empty ban inside a list.
  ASSERT_TRUE(replace_channel_bans(db(), "#a", {}).has_value());
  EXPECT_TRUE(stored_bans("#a").empty());
  EXPECT_EQ(revision(), before); // ban-only changes keep the revision
}

TEST_F(RegisteredChannelStoreTest, OperatorAndVoiceLists) {
  add(definition("Lobby"));
  add(definition("#two"));
  const std::uint64_t before = revision();

  // Setting operators needs the stored spelling: "lobby" does not find "Lobby" and the revision
  // stays. Setting voices, further down, accepts "lobby" for the same channel.
  const auto other_case = set_registered_channel_operators(db(), before, "lobby", Names{"Op"});
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(other_case.error().kind, StoreKind::InvalidStoredChannel);
  EXPECT_EQ(revision(), before);

  const auto operators = set_registered_channel_operators(db(), before, "Lobby", Names{"Op"});
  ASSERT_TRUE(operators.has_value()) << error_debug(operators.error());
  EXPECT_EQ(operators->definitions[0].operators(), Names{"Op"});
  EXPECT_EQ(operators->revision, before + 1);

  const auto voices = set_registered_channel_voices(db(), before + 1, "lobby", Names{"V"});
  ASSERT_TRUE(voices.has_value()) << error_debug(voices.error());
  EXPECT_EQ(voices->definitions[0].voices(), Names{"V"});
  EXPECT_EQ(voices->revision, before + 2);

  const auto unknown = set_registered_channel_voices(db(), before + 2, "#none", Names{"V"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, StoreKind::InvalidStoredChannel);

  // The name and the list are checked before the database is opened.
  const Database unreachable = Database::without_migration("/nonexistent/kestrum/main.sqlite");
  // Three ways to be refused: a nick repeated in other letter case, a nick with a blank, and an
  // empty channel name. Since this database cannot be opened, a later check would give Persistence
  // instead.
  for (const auto& [channel, names] : std::vector<std::pair<std::string, Names>>{
           {"Lobby", {"User1", "user1"}}, {"Lobby", {"a b"}}, {"", {"Op"}}}) {
    const auto refused_operators = set_registered_channel_operators(unreachable, 1, channel, names);
    const auto refused_voices = set_registered_channel_voices(unreachable, 1, channel, names);
    ASSERT_FALSE(refused_operators.has_value());
    ASSERT_FALSE(refused_voices.has_value());
    EXPECT_EQ(refused_operators.error().kind, StoreKind::InvalidChannel);
    EXPECT_EQ(refused_voices.error().kind, StoreKind::InvalidChannel);
  }

  // A batch raises the revision once; an empty one not at all; one bad entry, nothing.
  const ChannelVoiceList both[] = {{"LOBBY", {"A1"}}, {"#Two", {"B1", "B2"}}};
  const auto batch = set_registered_channel_voices_batch(db(), before + 2, both);
  ASSERT_TRUE(batch.has_value()) << error_debug(batch.error());
  EXPECT_EQ(batch->revision, before + 3);
  EXPECT_EQ(batch->definitions[0].voices(), Names{"A1"});
  EXPECT_EQ(batch->definitions[1].voices(), (Names{"B1", "B2"}));

  // With no entries the revision given is not compared, so 999 passes and the call returns the
  // current set unchanged.
  const auto empty = set_registered_channel_voices_batch(db(), 999, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision, before + 3);
  EXPECT_EQ(empty->definitions, batch->definitions);

  // The entry for "Lobby" is valid and comes first, yet "C1" must not remain once "#none" fails.
  // Comparing a new load with the snapshot of the last good batch shows that.
  const ChannelVoiceList partly_unknown[] = {{"Lobby", {"C1"}}, {"#none", {"C2"}}};
  const auto failed = set_registered_channel_voices_batch(db(), before + 3, partly_unknown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreKind::InvalidStoredChannel);
  EXPECT_EQ(load_registered_channels(db()).value(), *batch);
}

TEST_F(RegisteredChannelStoreTest, FullReplacementKeepsWhatTheOldRowsHeld) {
  ChannelDefinition lobby = definition("lobby");
  ASSERT_TRUE(lobby.set_operators(Names{"Op"}, false));
  ASSERT_TRUE(lobby.set_voices(Names{"Vo"}, false));
  lobby.is_moderated = true;
  lobby.is_topic_changeable = true;
  add(lobby, {"x"});
  add(definition("#old"), {"gone"});
  const std::uint64_t before = revision();

  // The two names differ only in case and so share one key; the set is refused before anything
  // replaces the old rows.
  const std::vector<ChannelDefinition> duplicates{definition("A"), definition("a")};
  const auto duplicate = replace_registered_channels(db(), before, duplicates);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind, StoreKind::DuplicateChannel);

  // Shares its key with the old "lobby", so the replacement treats it as the same channel. It
  // brings voices but no operators: the voices given win, and the empty operator list falls back
  // to the old "Op".
  ChannelDefinition renamed = definition("Lobby", "t2");
  ASSERT_TRUE(renamed.set_voices(Names{"New"}, false));
  renamed.motd = "motd";
  ChannelDefinition fresh = definition("#fresh");
  ASSERT_TRUE(fresh.set_operators(Names{"F"}, false));
  // There is no old row for "#fresh", so its flag is stored as given, whereas "Lobby" keeps the
  // old row's flags although its new definition did not set them.
  fresh.is_moderated = true;
  const std::vector<ChannelDefinition> next{renamed, fresh};
  const auto replaced = replace_registered_channels(db(), before, next);
  ASSERT_TRUE(replaced.has_value()) << error_debug(replaced.error());
  EXPECT_EQ(replaced->revision, before + 1);
  ASSERT_EQ(replaced->definitions.size(), 2U);
  const ChannelDefinition& kept = replaced->definitions[0];
  EXPECT_EQ(kept.name(), "Lobby");
  EXPECT_EQ(kept.topic, "t2");
  EXPECT_EQ(kept.motd, "motd");
  EXPECT_EQ(kept.operators(), Names{"Op"}); // its own list was empty
  EXPECT_EQ(kept.voices(), Names{"New"});
  EXPECT_TRUE(kept.is_moderated); // always the old row's
  EXPECT_TRUE(kept.is_topic_changeable);
  EXPECT_EQ(replaced->definitions[1], fresh);
  // The loaded map is keyed by the lower-case name, but the ban rows themselves are found under
  // the new spelling "Lobby". A full replacement therefore has to carry the bans over to the
  // renamed channel.
  EXPECT_EQ(load_channel_bans(db()).value(), (ChannelBanMap{{"lobby", {"x"}}}));
  EXPECT_EQ(stored_bans("Lobby"), Names{"x"});
  // "#old" is not in the new set, so its bans go with it.
  EXPECT_TRUE(stored_bans("#old").empty());

  // Without a revision row a replacement finds the stored set invalid; other writes
  // fail to read it.
  fixture_.exec("DELETE FROM registered_channel_state");
  const auto no_revision = replace_registered_channels(db(), before + 1, next);
  ASSERT_FALSE(no_revision.has_value());
  EXPECT_EQ(no_revision.error().kind, StoreKind::InvalidStoredChannel);
  const auto store_without =
      store_registered_channel(db(), before + 1, fresh, {}, RegisteredChannelChange::Upsert);
  ASSERT_FALSE(store_without.has_value());
  EXPECT_EQ(store_without.error().kind, StoreKind::Storage);
}

TEST_F(RegisteredChannelStoreTest, ConcurrentWritersFromOneRevision) {
  // Both writers work from this one value, so whichever commits second finds the revision already
  // raised.
  const std::uint64_t before = revision();
  // The names differ, so the loser cannot fail because of a duplicate or quietly update the
  // winner's row; the shared revision is all that sets the two against each other.
  const auto outcome = testing::race_two_writers([&](int i) {
    return store_registered_channel(db(), before, definition(i == 0 ? "#first" : "#second"), {},
                                    RegisteredChannelChange::Upsert);
  });
  EXPECT_EQ(outcome.won, 1);
  EXPECT_EQ(outcome.conflicted, 1);
  EXPECT_EQ(revision(), before + 1);
  // One row and one step of the revision show that the losing writer left nothing behind.
  EXPECT_EQ(stored_names().size(), 1U);
}

TEST_F(RegisteredChannelStoreTest, OperatorListsDegradeWithALine) {
  // Bad operator data does not stop a load, unlike bad voice data, which makes the set invalid.
  // Text that is not JSON gives an empty list, while a JSON list loses just its bad entries.
  insert_row(R"('#x', '', 0, 1, 0, 100, 'not json', 0, 0, '[]', '', 0, '')");
  insert_row(R"('#y', '', 0, 1, 1, 100, '["Good","bad name","GOOD","ok"]', 0, 0, '[]', '', 0, '')");
  // Set up after the rows are inserted and before the load, because the lines are written while
  // loading.
  testing::CapturedLines captured;
  const auto loaded = load_registered_channels(db());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  EXPECT_TRUE(loaded->definitions[0].operators().empty());
  EXPECT_EQ(loaded->definitions[1].operators(), (Names{"Good", "ok"}));
  // One line per problem: "#y" gets two, for "bad name" with its blank and for "GOOD", which
  // repeats "Good" in other letter case. The first spelling is the one kept.
  EXPECT_EQ(captured.lines,
            (Names{"KESTRUM_CHANNEL_OPERATORS_DEGRADED channel=#x reason=invalid-json\n",
                   "KESTRUM_CHANNEL_OPERATORS_DEGRADED channel=#y reason=invalid-entry\n",
                   "KESTRUM_CHANNEL_OPERATORS_DEGRADED channel=#y reason=invalid-entry\n"}));
}

// A reader of another data root names that root's user-name mode; without one the
// process's mode holds.
TEST_F(RegisteredChannelStoreTest, GivenUserNameModeDecidesTwoByteOperators) {
  // An ordinary literal and not a raw one, because the \x escapes have to become the bytes of two
  // three-byte UTF-8 characters.
  insert_row("'#z', '', 0, 1, 0, 100, '[\"Op\",\"\xe5\x90\x8d\xe5\x89\x8d\"]', 0, 0, '[]', '', 0, ''");
  testing::CapturedLines captured;
  const auto two_byte = load_registered_channels(db(), true);
  ASSERT_TRUE(two_byte.has_value()) << error_debug(two_byte.error());
  EXPECT_EQ(two_byte->definitions[0].operators(), (Names{"Op", "\xe5\x90\x8d\xe5\x89\x8d"}));
  // The same stored row gives a shorter list in this mode; the name is left out and the load still
  // succeeds.
  const auto single_byte = load_registered_channels(db(), false);
  ASSERT_TRUE(single_byte.has_value()) << error_debug(single_byte.error());
  EXPECT_EQ(single_byte->definitions[0].operators(), Names{"Op"});
  // The expected list is picked by the mode the process runs in, so the check holds under either
  // one.
  EXPECT_EQ(load_registered_channels(db())->definitions[0].operators(),
            allow_two_byte_username() ? two_byte->definitions[0].operators()
                                      : single_byte->definitions[0].operators());
}

TEST_F(RegisteredChannelStoreTest, BrokenRowsFailEveryRead) {
  struct Case {
    const char* what;
    // A list, because a repeated key takes two rows to show; the other cases need one.
    std::vector<std::string> rows;
    StoreKind error;
  };
  // A valid row at position 0. The cases depart from it in one respect each, so the error can be
  // traced to that value.
  const std::string good = "'#a', '', 0, 1, 0, 100, '[]', 0, 0, '[]', '', 0, ''";
  // The kinds separate two failures. InvalidStoredChannel means the columns were readable but a
  // value breaks a rule, such as a position of 1 with no 0 or a limit outside the range. Storage
  // means a column held a type that could not be read at all.
  const Case cases[] = {
      {"invalid voice entry",
       {R"('#a', '', 0, 1, 0, 100, '[]', 0, 0, '["bad name"]', '', 0, '')"},
       StoreKind::InvalidStoredChannel},
      {"voices not a list",
       {"'#a', '', 0, 1, 0, 100, '[]', 0, 0, '{}', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"level 6",
       {"'#a', '', 0, 6, 0, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"gap in the order",
       {"'#a', '', 0, 1, 1, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"flag 2",
       {"'#a', '', 2, 1, 0, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"member limit 1",
       {"'#a', '', 0, 1, 0, 1, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"member limit 65536",
       {"'#a', '', 0, 1, 0, 65536, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"name of 33 bytes",
       {"'" + std::string(33, 'n') + "', '', 0, 1, 0, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      {"one key twice",
       {good, "'#A', '', 0, 1, 1, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::InvalidStoredChannel},
      // Column affinity turns numbers into text and numeric text into numbers, but leaves
      // blobs alone.
      {"topic of the wrong type",
       {"'#a', X'41', 0, 1, 0, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::Storage},
      {"flag of the wrong type",
       {"'#a', '', X'00', 1, 0, 100, '[]', 0, 0, '[]', '', 0, ''"},
       StoreKind::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's rows must go first, or their positions and keys would add a second
    // reason to fail.
    fixture_.exec("DELETE FROM registered_channels");
    for (const std::string& row : c.rows) {
      insert_row(row);
    }
    const auto loaded = load_registered_channels(db());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, c.error);
    // A write fails with the same kind as a load, so a new channel is not added beside rows that
    // cannot be read. The revision passed is current, which rules out a conflict as the cause.
    const auto written = store_registered_channel(db(), revision(), definition("#new"), {},
                                                  RegisteredChannelChange::Upsert);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, c.error);
  }

  fixture_.exec("DELETE FROM registered_channels");
  insert_row(good);
  // The second channel has a line feed in its name, so the last ban case below refers to a channel
  // row that exists.
  insert_row("'a' || char(10) || 'b', '', 0, 1, 1, 100, '[]', 0, 0, '[]', '', 0, ''");
  struct BanCase {
    const char* what;
    const char* rows;
    StoreKind error;
  };
  // Ban positions must start at 0 for each channel, so a single ban at 1 is a gap. The line feed
  // case reports InvalidChannel, where the other two report InvalidStoredChannel.
  const BanCase ban_cases[] = {
      {"gap", "('#a', 'x', 1)", StoreKind::InvalidStoredChannel},
      {"empty ban", "('#a', '', 0)", StoreKind::InvalidStoredChannel},
      {"channel name with a line feed", "('a' || char(10) || 'b', 'x', 0)",
       StoreKind::InvalidChannel},
  };
  for (const BanCase& c : ban_cases) {
    SCOPED_TRACE(c.what);
    // Clearing the table leaves the case's own row as the only ban, so the error can come from
    // nothing else.
    fixture_.exec("DELETE FROM channel_bans");
    fixture_.exec(
        fmt::format("INSERT INTO channel_bans (channel_name, ban, sort_order) VALUES {}", c.rows));
    const auto bans = load_channel_bans(db());
    ASSERT_FALSE(bans.has_value());
    EXPECT_EQ(bans.error().kind, c.error);
  }
}

} // namespace
} // namespace kestrum

