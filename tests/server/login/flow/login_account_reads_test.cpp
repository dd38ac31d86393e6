#include "login/flow/login_account_reads.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/network_address.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "server/login/login_runtime_fixture.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using ReadAnswer = std::expected<AccountAtLogin, LoginAuthorityError>;

NewBan ban_on(unsigned char id, std::string nick, std::optional<std::int64_t> expires_at) {
  return NewBan{.id = testing::test_id(id),
                .username = std::move(nick),
                .admin = "op",
                .reason = "spam",
                .banned_at = 100,
                .banned_at_utc = format_utc_timestamp(100).value(),
                .expires_at = expires_at,
                .expires_at_utc = expires_at
                                      ? std::optional(format_utc_timestamp(*expires_at).value())
                                      : std::nullopt};
}

class LoginAccountReadsTest : public LoginRuntimeTest {
protected:
  LoginAccountReadsTest() { db.add_account(1, "Modder"); }

  // Starts a read for each nick before the loop runs, so that all of them reach the read
  // in the same turn; the answers in the order they resumed their logins.
  std::vector<std::pair<std::size_t, ReadAnswer>>
  read_in_one_turn(const std::vector<std::string>& nicks) {
    std::vector<std::pair<std::size_t, ReadAnswer>> answers;
    for (std::size_t i = 0; i < nicks.size(); ++i) {
      AccountReadRequest request{1'000, nicks[i], nullptr, parse_ip_address("198.51.100.7").value(),
                                 true};
      boost::asio::co_spawn(
          io,
          [&answers, i, request = std::move(request),
           authority = runtime.login_authority]() mutable -> boost::asio::awaitable<void> {
            ReadAnswer answer = co_await read_account_in_loop_batch(authority, std::move(request));
            answers.emplace_back(i, std::move(answer));
          },
          boost::asio::detached);
    }
    io.run();
    io.restart();
    return answers;
  }
};

// The logins of one turn share a job, yet each gets the reads of its own nick, in the
// order they asked; the first removes the ban that ran out, and the ones after it read
// after the removal, as jobs run one after the other would.
TEST_F(LoginAccountReadsTest, LoginsOfOneTurnGetTheirOwnReadsInOrder) {
  ASSERT_TRUE(insert_ban(db.database(), ban_on(1, "banned", std::nullopt)).has_value());
  ASSERT_TRUE(insert_ban(db.database(), ban_on(2, "lapsed", 150)).has_value());
  const std::vector<std::string> nicks = {"first", "banned", "modder", "lapsed", "last"};
  const auto answers = read_in_one_turn(nicks);
  ASSERT_EQ(answers.size(), nicks.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(nicks[i]);
    EXPECT_EQ(answers[i].first, i);
    const ReadAnswer& answer = answers[i].second;
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->expired_bans.has_value());
    EXPECT_EQ(answer->expired_bans->size(), i == 0 ? 1U : 0U);
    ASSERT_TRUE(answer->account.has_value());
    EXPECT_EQ(answer->account->has_value(), nicks[i] == "modder");
    // The stored ban is read for a nick without an account only.
    ASSERT_EQ(answer->unregistered_ban.has_value(), nicks[i] != "modder");
    if (answer->unregistered_ban) {
      ASSERT_TRUE(answer->unregistered_ban->ban.has_value());
      EXPECT_EQ(answer->unregistered_ban->ban->has_value(), nicks[i] == "banned");
    }
  }
  EXPECT_EQ(answers[2].second->account->value().username, "Modder");
}

// A job that cannot run answers every login of its batch with the error, and none waits
// for ever.
TEST_F(LoginAccountReadsTest, AJobThatCannotRunAnswersEveryLoginOfTheBatch) {
  runtime.login_authority->shut_down();
  const auto answers = read_in_one_turn({"first", "second", "third"});
  ASSERT_EQ(answers.size(), 3U);
  for (const auto& [index, answer] : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), LoginAuthorityError::VerifierUnavailable);
  }
}

} // namespace
} // namespace kestrum
