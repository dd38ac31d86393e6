/*
 * Runs compute_xkp_settings_view over a table of login keys and addresses and compares the
 * settings it yields and the diagnostic lines written meanwhile. One account is stored and marked
 * as a friend before the cases run, so the friend answer comes from a real lookup through the
 * login authority.
 */
#include "login/extension_settings/xkp_settings_view.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

TEST(XkpSettingsView, FriendLookupOnlyWithAKeyAndLocalAddresses) {
  boost::asio::io_context io;
  testing::AccountDatabase db;
  db.add_account(1, "pal");
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" +
          testing::blob_literal(testing::test_id(1)) + ")");
  BlockingPool pool{2};
  auto authority = LoginAuthority::create(pool, db.database(), 1);
  ASSERT_TRUE(authority.has_value());
  struct Case {
    const char* what;
    const LoginAuthority* authority;
    std::optional<AccountId> key;
    const char* address;
    XkpSettingsView view;
    std::size_t lines;
  };
  const Case cases[] = {
      {"a friend on a local network", &*authority, testing::account(1), "192.168.1.10",
       {1, true, true, true}, 0},
      {"no key: no lookup", nullptr, std::nullopt, "203.0.113.5", {1, false, false, false}, 0},
      {"a key that is no friend", &*authority, testing::account(2), "::ffff:10.0.0.1",
       {1, true, false, true}, 0},
      {"a lookup that fails", nullptr, testing::account(1), "203.0.113.5",
       {1, true, false, false}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    XkpSettingsView view;
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      view = co_await compute_xkp_settings_view(c.authority, UserLevel::User, c.key,
                                                parse_ip_address(c.address).value());
    });
    EXPECT_EQ(view, c.view) << c.what;
    EXPECT_EQ(lines.size(), c.lines) << c.what;
  }
}

} // namespace
} // namespace kestrum
