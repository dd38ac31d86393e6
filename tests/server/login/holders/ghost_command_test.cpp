/*
 * Runs the ghost command, in its kill form with a target and in its list form without one, against
 * a real registry, a real account database and a fake directory of linked users. run() drives the
 * command to its end and gives back the decoded reply, while evictions show elsewhere: for a local
 * user as a final notice in the outbox, for a linked one as a removal in the directory. No session
 * reads the outboxes, so messages wait there until a test drains them.
 */
#include "login/holders/ghost_command.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/listed_users_directory.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

// Linked users by nick, with the routes of their links; records removals.
class LinkedGhostDirectory final : public testing::ListedUsersDirectory {
public:
  std::vector<std::string> removals;

  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  // The one lookup here that searches. The comparison is exact, so a nick must arrive spelled as
  // in the list; remote_user_entries() relies on it too.
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    for (const NetworkUserView& user : users) {
      if (user.name == nick) {
        return user;
      }
    }
    return std::nullopt;
  }
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    const auto found = lookup_network_user_location(nick);
    return found ? std::vector<NetworkUserView>{*found} : std::vector<NetworkUserView>{};
  }
  // Leaves the user in the list, so a later lookup still finds it; a test sees the removal through
  // the record.
  bool remove_remote_user(std::string_view nick, std::int64_t link_id, std::int32_t,
                          ChannelMembershipPort*) override {
    removals.push_back(std::string(nick) + "@" + std::to_string(link_id));
    return true;
  }
};

NetworkUserView linked_user(std::string name, std::string_view legacy_password,
                            std::int64_t link_id) {
  NetworkUserView user;
  user.name = std::move(name);
  user.link_id = link_id;
  user.link_slot = static_cast<std::int32_t>(link_id);
  user.terminal = 1;
  // The first octet sits in the lowest byte: C0, 00, 02, 07 read upwards give 192, 0, 2, 7, the
  // same address as kHome.
  user.ipv4_address = 0x0702'00C0; // 192.0.2.7 as the protocol writes it
  user.legacy_password = std::string(legacy_password);
  return user;
}

constexpr Ipv4Octets kHome{192, 0, 2, 7};
constexpr Ipv4Octets kElsewhere{198, 51, 100, 9};

// The requester "me" and, from the same address: an unregistered "drift" (password
// "pw"), a registered "alice" (account 1, password "secret"), "zed" re-registered under
// account 2, a Console "root"; "far" comes from another address.
class GhostCommandTest : public ::testing::Test {
protected:
  GhostCommandTest() {
    db.add_account(1, "alice");
    db.add_account(2, "zed");
    // Without a WHERE this gives both accounts the password, so it has to come after the accounts
    // are added.
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", testing::small_hash("secret")));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
    testing::set_up_login_runtime(runtime, pool, db.database(), harness.registry);
    runtime.user_directory = directory;
    me = login({.name = "Me", .advertised = kHome});
    login({.name = "drift", .secret = "pw", .advertised = kHome});
    login({.name = "alice", .account = testing::account(1), .advertised = kHome});
    // The session holds account 9 while the database knows zed as account 2, so even the right
    // password must not open it.
    login({.name = "zed", .account = testing::account(9), .advertised = kHome});
    login({.name = "root", .level = UserLevel::Console, .secret = "pw", .advertised = kHome});
    login({.name = "far", .secret = "pw", .advertised = kElsewhere});
    // Logged in without an advertised IPv4 address, so there is nothing to compare with the
    // requester's.
    login({.name = "v6", .secret = "pw"});
    directory->users.push_back(linked_user("remote", encode_legacy_password("linkpw"), 4));
    // The route carries the link id 4 of the user above; through it the list form finds the server
    // name leaf.example.
    directory->routes.push_back(LinkRoute{4, "leaf.example", "", 4, kLinkRouteUtf8});
  }

  // Takes a session through reserve and commit. The registry gets the sending end of the outbox
  // and the test keeps the receiving end, stored under the name exactly as given, so "Me" and not
  // "me" finds it.
  SessionHandle login(const TestLogin& who) {
    const SessionId id = test_session_id(harness.next_id++);
    auto handle = harness.reg().reserve(nick_key(who.name), id, 0);
    EXPECT_TRUE(handle.has_value());
    auto [sender, receiver] = make_session_outbox(io.get_executor(), 65536);
    CommitRequest request = harness.commit_request(*handle, who);
    request.outbox = std::move(sender);
    EXPECT_TRUE(harness.reg().commit(std::move(request)).has_value());
    handles.emplace(who.name, *handle);
    outboxes.emplace(who.name, std::move(receiver));
    return *handle;
  }

  // No target makes the list form. with_target decides whether the reply goes out as a NickServ
  // notice or without a reply target.
  GhostRequest request(std::optional<std::pair<std::string, std::string>> target,
                       bool with_target = true) {
    GhostRequest made;
    if (target) {
      made.target = GhostTargetRequest{target->first, target->second};
    }
    made.requester = me;
    if (with_target) {
      made.reply_target = ServiceNoticeTarget{ServicePseudoUser::NickServ};
    }
    made.requester_nick = "Me";
    made.requester_ipv4 = kHome;
    made.session_utf8 = true;
    made.request_utf8 = true;
    return made;
  }

  std::vector<DecodedFrame> run(GhostRequest made) {
    // Cuts the last character off each diagnostic line, so the expected texts are written without
    // a line end.
    const ScopedDiagnosticSink capture(
        [this](std::string_view line) { lines.emplace_back(line.substr(0, line.size() - 1)); });
    std::vector<protocol::SharedBytes> frames;
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      frames = co_await run_ghost_command(runtime, nullptr, std::move(made));
    });
    return testing::decode_frames(frames);
  }

  // The frames of the final notices in the user's outbox.
  std::vector<DecodedFrame> final_notice(const std::string& name) {
    // Drains the whole outbox and drops messages of other kinds, so a second call sees just what
    // arrived since.
    std::vector<DecodedFrame> frames;
    while (std::optional<OutboxMessage> message = outboxes.at(name).try_recv()) {
      if (message->kind == OutboxMessage::Kind::FinalNotice) {
        for (const DecodedFrame& frame : testing::decode_frames(message->frames)) {
          frames.push_back(frame);
        }
      }
    }
    return frames;
  }

  // Declared first and so destroyed last: the outboxes below are built on its executor.
  boost::asio::io_context io;
  testing::AccountDatabase db;
  BlockingPool pool{2};
  RegistryHarness harness;
  std::shared_ptr<LinkedGhostDirectory> directory = std::make_shared<LinkedGhostDirectory>();
  SessionRuntime runtime;
  SessionHandle me;
  std::map<std::string, SessionHandle> handles;
  std::map<std::string, BudgetedReceiver> outboxes;
  std::vector<std::string> lines;
};

// One text for each refused kill, so the reply does not tell which check failed.
const DecodedFrame kDenied{205, "NickServ permission denied"};

TEST_F(GhostCommandTest, KillFormChecksPermissionThenPassword) {
  struct KillCase {
    std::string nick;
    std::string password;
    std::vector<DecodedFrame> reply;
    std::string evicted; // "" when nobody goes
  };
  // The rows share one world and run in order: a nick's refused attempts must come before the one
  // that evicts it.
  const std::vector<KillCase> cases{
      {"ME", "whatever", {kDenied}, ""},                  // one's own nick, other case
      {"root", "pw", {kDenied}, ""},                      // a Console
      {"far", "pw", {kDenied}, ""},                       // another IPv4 address
      {"v6", "pw", {kDenied}, ""},                        // no IPv4 address at all
      {"zed", "secret", {kDenied}, ""},                   // its account was registered anew
      {"drift", "wrong", {kDenied}, ""},                  // unregistered, wrong password
      {"alice", "wrong", {kDenied}, ""},                  // registered, wrong password
      {"remote", "other", {kDenied}, ""},                 // linked, wrong password
      {"nobody", "pw", {{205, "NickServ user nobody is not online"}}, ""},
      {"drift", "pw", {}, "drift"},
      {"alice", "secret", {}, "alice"},
      {"remote", "linkpw", {}, "remote"},
  };
  for (const KillCase& entry : cases) {
    // A successful kill sends the requester no reply frames.
    const auto reply = run(request(std::pair{entry.nick, entry.password}));
    EXPECT_EQ(reply, entry.reply) << entry.nick << "/" << entry.password;
    if (entry.evicted == "remote") {
      EXPECT_EQ(directory->removals, (std::vector<std::string>{"remote@4"}));
    } else if (!entry.evicted.empty()) {
      // The ghost is told who took it, as the last thing its session writes.
      EXPECT_EQ(final_notice(entry.evicted),
                (std::vector<DecodedFrame>{{404, "killed by Me: ghosting"}}));
    }
  }
  // Read after the whole table, so a notice from any row would still be waiting here.
  for (const char* kept : {"Me", "root", "far", "v6", "zed"}) {
    EXPECT_TRUE(final_notice(kept).empty()) << kept;
  }
}

TEST_F(GhostCommandTest, ListFormShowsOthersOfTheAddressAndEndsWithTheTotal) {
  directory->users.push_back(linked_user("lost", "", 77)); // its route is unknown
  const auto listed = run(request(std::nullopt));
  std::vector<std::string> rows;
  for (const DecodedFrame& frame : listed) {
    EXPECT_EQ(frame.type, 205);
    rows.push_back(frame.payload);
  }
  // The order of the users is left open, but the total has to be the last row, so it stays out of
  // the sort.
  std::sort(rows.begin(), rows.end() - 1);
  // The count leaves out the requester, far and v6, whose addresses do not match, and lost. It
  // includes root and zed, which the kill form refuses.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "NickServ Username: alice  Server: hub.example",
                      "NickServ Username: drift  Server: hub.example",
                      "NickServ Username: remote  Server: leaf.example",
                      "NickServ Username: root  Server: hub.example",
                      "NickServ Username: zed  Server: hub.example",
                      "NickServ Total: 5 items.",
                  }));
  // The unknown route of lost costs its row and one diagnostic line, not the list.
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_GHOST_DEGRADED clone-server-alias-missing"}));

  // Without a known IPv4 address nothing is listed; without a reply target the list ends
  // with an empty 8120.
  GhostRequest unknown = request(std::nullopt);
  unknown.requester_ipv4.reset();
  EXPECT_EQ(run(std::move(unknown)), (std::vector<DecodedFrame>{{205, "NickServ Total: 0 items."}}));
  GhostRequest chat = request(std::nullopt, false);
  chat.requester_ipv4.reset();
  EXPECT_EQ(run(std::move(chat)), (std::vector<DecodedFrame>{{8120, ""}}));

  // A request decoded in another code page than the session's answers nothing.
  GhostRequest stale = request(std::pair{std::string("drift"), std::string("pw")});
  // The password is right, so nothing but the code page can be what stops the kill.
  stale.request_utf8 = false;
  EXPECT_TRUE(run(std::move(stale)).empty());
  EXPECT_TRUE(final_notice("drift").empty());
}

} // namespace
} // namespace kestrum
