#include "persistence/activity/announcement_delivery.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/unicode_case.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using namespace std::string_literals;
using AccountErrorKind = AccountStoreError::Kind;
using Names = std::vector<std::string>;

constexpr std::int64_t kSendTime = 1'700'000'000;
constexpr std::int64_t kDay = 86400;
const std::string kActive =
    R"({"announcementEnabled":true,"announcementBody":"hello","announcementRevision":7})";

std::string nickname_key(std::string_view name) {
  return "\x01"s + std::string(name);
}

struct Counters {
  std::int64_t sent_count = 0;
  std::int64_t last_sent_at = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

class AnnouncementDeliveryTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
    db_.emplace(std::move(*opened));
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection.has_value());
    connection_.emplace(std::move(*connection));
  }

  void run(std::string_view sql) {
    const auto ran = connection_->exec(sql);
    ASSERT_TRUE(ran.has_value()) << sql << ": " << error_text(ran.error());
  }

  void set_runtime(const std::string& json) {
    const auto ran = execute(*connection_,
                             "INSERT INTO app_settings (section, revision, json_value, "
                             "updated_at, updated_by) VALUES ('open_nap_runtime', 1, ?1, "
                             "'2024-01-01T00:00:00.000Z', 'test') ON CONFLICT(section) DO "
                             "UPDATE SET json_value = excluded.json_value",
                             json);
    ASSERT_TRUE(ran.has_value()) << error_text(ran.error());
  }

  void add_user(std::string_view id, std::string_view username, bool present) {
    const auto user = execute(*connection_,
                              "INSERT INTO users (id, username, username_key, "
                              "username_key_version, password_hash, password_kind, level, "
                              "enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, "
                              "1, 'x', 'normal', 1, 1, 0, 0, 'test')",
                              as_blob(id), username, encoding::unicode_lowercase(username));
    ASSERT_TRUE(user.has_value()) << error_text(user.error());
    const auto presence = execute(
        *connection_, "INSERT INTO registration_presence (user_id, present) VALUES (?1, ?2)",
        as_blob(id), present ? 1 : 0);
    ASSERT_TRUE(presence.has_value()) << error_text(presence.error());
  }

  void put_row(std::string_view key, std::int64_t sent_count, std::int64_t last_sent_at) {
    const auto ran = execute(*connection_,
                             "INSERT INTO announcement_delivery (subject_key, sent_count, "
                             "last_sent_at) VALUES (?1, ?2, ?3)",
                             as_blob(key), sent_count, last_sent_at);
    ASSERT_TRUE(ran.has_value()) << error_text(ran.error());
  }

  std::optional<Counters> row(std::string_view key) {
    auto statement = connection_->prepare(
        "SELECT sent_count, last_sent_at FROM announcement_delivery WHERE subject_key = ?1");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->bind_all(as_blob(key)).has_value());
    const auto stepped = statement->step();
    EXPECT_TRUE(stepped.has_value());
    if (!stepped.value_or(false)) {
      return std::nullopt;
    }
    return Counters{statement->read_int64(0).value(), statement->read_int64(1).value()};
  }

  std::int64_t row_count() {
    return query_int64(*connection_, "SELECT COUNT(*) FROM announcement_delivery").value_or(-1);
  }

  std::expected<Names, AccountStoreError> record(const std::vector<AnnouncementSubject>& subjects,
                                                 std::uint32_t max_sends, std::uint16_t pause_days,
                                                 std::int64_t revision = 7) {
    return record_announcement_delivery(*db_, subjects, max_sends, pause_days, kSendTime, revision);
  }

  testing::ScratchDir dir_;
  std::optional<Database> db_;
  std::optional<Connection> connection_;
};

TEST_F(AnnouncementDeliveryTest, StoredCountersDecideWhoIsDue) {
  struct Case {
    const char* what;
    std::optional<Counters> before; // none: no row yet
    std::uint32_t max_sends;
    std::uint16_t pause_days;
    bool due;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"no row is due even with a maximum of 0", std::nullopt, 0, 2, true},
      {"an existing row with a maximum of 0 is not", Counters{0, 0}, 0, 0, false},
      {"sent exactly the pause ago is due", Counters{1, kSendTime - 2 * kDay}, 3, 2, true},
      {"one second short of the pause is not", Counters{1, kSendTime - 2 * kDay + 1}, 3, 2, false},
      {"sent a day ago with a two-day pause is not", Counters{1, kSendTime - kDay}, 3, 2, false},
      {"the maximum reached is not", Counters{3, 0}, 3, 0, false},
      {"one below the maximum is", Counters{2, kSendTime}, 3, 0, true},
      {"a last send in the future is not", Counters{1, kSendTime + 1}, 3, 0, false},
      {"the elapsed time saturates instead of overflowing", Counters{1, kMin}, 3, 65535, true},
  };
  set_runtime(kActive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run("DELETE FROM announcement_delivery");
    const std::string key = "\x02guest";
    if (c.before) {
      put_row(key, c.before->sent_count, c.before->last_sent_at);
    }
    const auto due = record({{key, "guest"}}, c.max_sends, c.pause_days);
    ASSERT_TRUE(due.has_value()) << error_debug(due.error());
    EXPECT_EQ(*due, c.due ? Names{"guest"} : Names{});
    const Counters counted{(c.before ? c.before->sent_count : 0) + 1, kSendTime};
    EXPECT_EQ(row(key), c.due ? std::optional(counted) : c.before);
  }
}

TEST_F(AnnouncementDeliveryTest, NicknameFormsOfOneRegisteredUserShareOneCounter) {
  set_runtime(kActive);
  const std::string alice_id(16, '\xA1');
  const std::string gone_id(16, '\xB2');
  add_user(alice_id, "\xC3\x84lice", true); // "Älice": lower-casing is Unicode, not ASCII
  add_user(gone_id, "Gone", false);         // registration no longer present

  const std::vector<AnnouncementSubject> subjects = {
      {nickname_key("\xC3\x84lice"), "\xC3\x84lice"},
      {nickname_key("\xC3\xA4LICE"), "\xC3\xA4LICE"}, // same account, other letter case
      {nickname_key("Bob"), "Bob"},
      {nickname_key("BOB"), "BOB"}, // unregistered: its own key, its own counter
      {nickname_key("Gone"), "Gone"},
      {"\x02\xC3\x84lice", "\xC3\x84lice"}, // not a nickname key: used as it is
      {"", "empty-1"},
      {"", "empty-2"}, // the empty key is one key
  };
  const auto due = record(subjects, 1, 0);
  ASSERT_TRUE(due.has_value()) << error_debug(due.error());
  EXPECT_EQ(*due, (Names{"\xC3\x84lice", "Bob", "BOB", "Gone", "\xC3\x84lice", "empty-1"}));

  EXPECT_EQ(row("\x00"s + alice_id), (Counters{1, kSendTime}));
  EXPECT_EQ(row(nickname_key("\xC3\x84lice")), std::nullopt);
  EXPECT_EQ(row(nickname_key("Bob")), (Counters{1, kSendTime}));
  EXPECT_EQ(row(nickname_key("BOB")), (Counters{1, kSendTime}));
  EXPECT_EQ(row(nickname_key("Gone")), (Counters{1, kSendTime}));
  EXPECT_EQ(row(""), (Counters{1, kSendTime}));
  EXPECT_EQ(row_count(), 6);
}

TEST_F(AnnouncementDeliveryTest, AnInactiveAnnouncementTouchesNothing) {
  struct Case {
    const char* what;
    std::string document;
    std::int64_t revision;
    bool active;
  };
  const Case cases[] = {
      {"active", kActive, 7, true},
      {"disabled",
       R"({"announcementEnabled":false,"announcementBody":"hello","announcementRevision":7})", 7,
       false},
      {"empty body",
       R"({"announcementEnabled":true,"announcementBody":"","announcementRevision":7})", 7, false},
      {"no body", R"({"announcementEnabled":true,"announcementRevision":7})", 7, false},
      {"no enabled flag", R"({"announcementBody":"hello","announcementRevision":7})", 7, false},
      {"another revision", kActive, 8, false},
      {"no stored revision counts as 1",
       R"({"announcementEnabled":true,"announcementBody":"hello"})", 1, true},
      {"no stored revision is not 2", R"({"announcementEnabled":true,"announcementBody":"hello"})",
       2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run("DELETE FROM announcement_delivery");
    put_row("\x02old", 1, 0);
    set_runtime(c.document);
    const auto due = record({{"\x02old", "old"}, {"\x02new", "new"}}, 5, 0, c.revision);
    ASSERT_TRUE(due.has_value()) << error_debug(due.error());
    EXPECT_EQ(*due, (c.active ? Names{"old", "new"} : Names{}));
    EXPECT_EQ(row("\x02old"), (c.active ? Counters{2, kSendTime} : Counters{1, 0}));
    EXPECT_EQ(row_count(), c.active ? 2 : 1);
  }
}

TEST_F(AnnouncementDeliveryTest, FailuresKeepNothingOfTheRun) {
  const std::vector<AnnouncementSubject> subjects = {{"\x02first", "first"},
                                                     {nickname_key("Broken"), "Broken"}};

  const auto without_settings = record(subjects, 5, 0);
  ASSERT_FALSE(without_settings.has_value());
  EXPECT_EQ(without_settings.error().kind, AccountErrorKind::Storage) << "no open_nap_runtime row";

  set_runtime(kActive);
  const auto negative = record(subjects, 5, 0, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, AccountErrorKind::InvalidSchema);

  // An account id stored as TEXT fails the strict read after the first candidate was
  // already counted: the whole run is rolled back.
  run("INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
      "password_kind, level, enabled, created_at, updated_at, created_by) VALUES ('text-id', "
      "'Broken', 'broken', 1, 'x', 'normal', 1, 1, 0, 0, 'test')");
  run("INSERT INTO registration_presence (user_id, present) VALUES ('text-id', 1)");
  const auto broken = record(subjects, 5, 0);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, AccountErrorKind::Storage);
  EXPECT_EQ(row_count(), 0);
}

} // namespace
} // namespace kestrum
