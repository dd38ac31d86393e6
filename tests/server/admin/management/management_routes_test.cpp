// The management routes over a fake backend: the list frame (query, checks, cursors,
// failures) and the registered-account endpoints with their audit events.

#include "admin/management/management_routes.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/management/live_link_state.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

// Sends requests through the real management router into a scripted backend, so the layer between
// is what gets tested: reading paths, queries and bodies, checking them, mapping outcomes to
// answers, and auditing. A test sets the backend's outcome fields, calls send(), then compares the
// answer, the recorded calls and the audit events. The router shares the backend with the fixture,
// so a changed field counts from the next request. The recorded calls pile up until a test clears
// them, while audits() returns just the new events, so the two often cover different spans.
constexpr std::string_view kAmyId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The account without a last address. registered_username() does not know this id; only the ban
// subject lookup does.
constexpr std::string_view kBobId = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Answers from its public fields and writes the commands it receives into calls as short texts,
// which the tests compare in order. The fields have no lock, so a test sets and reads them between
// requests, not during one.
class FakeManagementBackend final : public ManagementBackend {
public:
  ListResult<OnlineUserRow> list_online_users(const ListComputation& computation) const override {
    // Recorded before any refusal, so a test can see the query as the router passed it on, for
    // instance with its filter trimmed. The fake itself does not filter.
    computations.push_back(computation);
    if (failure) {
      return std::unexpected(*failure);
    }
    // A resumed query carries the token of the page that issued its cursor. Another token now
    // means the positions may no longer fit the data, so the page is refused as stale.
    if (computation.resumed && computation.resumed->first != token) {
      return std::unexpected(ListFailure::Stale);
    }
    // Rows "u0".."u<count-1>"; the position is the index of the next row.
    const std::size_t first =
        computation.resumed ? std::stoul(computation.resumed->second) : std::size_t{0};
    ListPage<OnlineUserRow> page;
    page.dataset_token = token;
    page.total_count = count;
    for (std::size_t i = first; i < count && page.rows.size() < computation.limit; ++i) {
      OnlineUserRow row;
      row.name = "u" + std::to_string(i);
      page.rows.push_back(row);
    }
    // A position is given only while rows remain. With 250 rows and a limit of 100 the pages end
    // at 100, 200 and 250, so the first two name "100" and "200" and the last names none.
    if (first + page.rows.size() < count) {
      page.next_position = std::to_string(first + page.rows.size());
    }
    return page;
  }
  ListResult<RegisteredUserRow> list_registered_users(const ListComputation&) const override {
    return ListPage<RegisteredUserRow>{};
  }
  ListResult<LinkedServerRow> list_linked_servers(const ListComputation&) const override {
    // With no hosts set, the job throws instead of returning a failure, which lets a test check
    // that the list frame turns an exception into an answer too.
    if (linked.empty()) {
      throw std::runtime_error("the job fails");
    }
    ListPage<LinkedServerRow> page;
    for (const std::string& host : linked) {
      LinkedServerRow row;
      row.hostname = host;
      page.rows.push_back(row);
    }
    page.total_count = page.rows.size();
    return page;
  }
  boost::asio::awaitable<std::optional<LiveLinkSnapshot>> live_link_snapshot() const override {
    // An empty optional stands for a link layer that is not running, which differs from a snapshot
    // without links: the first leaves the states null, the second makes them "disconnected".
    co_return live;
  }
  ListResult<BanPageRow> list_bans(const ListComputation&) const override {
    ListPage<BanPageRow> page;
    // The raw id is the store's; only its hexadecimal form is written.
    page.rows.push_back(BanPageRow{"0A", std::string(16, '\x0a'), "amy", std::nullopt,
                                   "2026-01-01T00:00:00Z", std::nullopt, "n/a"});
    page.total_count = 1;
    return page;
  }
  ListResult<ChannelRow> list_channels(const ListComputation&) const override {
    return std::unexpected(ListFailure::Unavailable);
  }

  ManagementOutcome set_friend_membership(const Uuid& id, bool friend_account,
                                          const std::string& actor) override {
    // Comes before the call is recorded, so a lost job leaves no trace in calls.
    lose_job("friend");
    calls.push_back("friend " + uuid_hyphenated(id) + " " + (friend_account ? "on " : "off ") +
                    actor);
    return friend_outcome;
  }
  std::expected<std::string, ManagementOutcome> registered_username(const Uuid& id) const override {
    lose_job("username");
    // The id is checked before storage_down, so an unknown account is NotFound even while the
    // storage is down.
    if (uuid_hyphenated(id) != kAmyId) {
      return std::unexpected(ManagementOutcome::NotFound);
    }
    if (storage_down) {
      return std::unexpected(ManagementOutcome::Unavailable);
    }
    return std::string("Amy");
  }
  boost::asio::awaitable<ManagementOutcome> set_registered_level(Uuid,
                                                                 std::uint8_t level) override {
    // The id is not recorded; the tests recognise the account by the audit target instead.
    calls.push_back("level " + std::to_string(level));
    co_return level_outcome;
  }
  boost::asio::awaitable<ManagementOutcome> delete_registered_user(Uuid) override {
    calls.push_back("delete");
    co_return ManagementOutcome::Done;
  }
  boost::asio::awaitable<ManagementOutcome>
  add_ban(std::string mask, std::optional<std::uint64_t> duration, std::string reason) override {
    // "default" marks a ban without a duration of its own, which keeps it apart from any number.
    calls.push_back("ban " + mask + " " + (duration ? std::to_string(*duration) : "default") +
                    " [" + reason + "]");
    co_return ban_outcome;
  }
  boost::asio::awaitable<ManagementOutcome> remove_ban(std::string mask,
                                                       std::string reason) override {
    calls.push_back("unban " + mask + " [" + reason + "]");
    co_return unban_outcome;
  }
  boost::asio::awaitable<OnlineOperationOutcome>
  online_user_operation(OnlineUserAction action, std::string name, std::uint8_t level,
                        std::string reason) override {
    // A disconnect has an outcome field of its own, so a test can let a ban or a deletion succeed
    // and the disconnect after it fail.
    if (action == OnlineUserAction::Disconnect) {
      calls.push_back("disconnect " + name + (reason.empty() ? "" : " [" + reason + "]"));
      co_return OnlineOperationOutcome{disconnect_outcome, std::nullopt};
    }
    calls.push_back("action " + name + " " + std::to_string(level));
    // The muzzle flips only when the operation is done, and the answer then carries the new state.
    // Other actions and refused toggles carry none.
    if (action == OnlineUserAction::ToggleMuzzle && operation_outcome == ManagementOutcome::Done) {
      muzzled = !muzzled;
      co_return OnlineOperationOutcome{operation_outcome, muzzled};
    }
    co_return OnlineOperationOutcome{operation_outcome, std::nullopt};
  }
  // alice has an IPv4 address, six an IPv6 one, hidden none; anyone else is unknown.
  std::expected<std::optional<std::string>, ManagementOutcome>
  online_user_address(const std::string& name) const override {
    // Three answers must be told apart: an address, an online user whose address is not known (an
    // empty optional), and a user who is not online (NotFound).
    lose_job("address");
    if (name == "alice") {
      return std::optional<std::string>("192.0.2.7");
    }
    if (name == "six") {
      return std::optional<std::string>("2001:db8:1:2:3:4:5:6");
    }
    if (name == "hidden") {
      return std::optional<std::string>();
    }
    return std::unexpected(ManagementOutcome::NotFound);
  }
  // Amy was last seen at an IPv6 address; Bob (kBobId) never logged in.
  std::expected<RegisteredBanSubject, ManagementOutcome>
  registered_user_ban_subject(const Uuid& id) const override {
    lose_job("ban subject");
    // Must come before the name lookup below, which would answer NotFound for this id.
    if (uuid_hyphenated(id) == kBobId) {
      return RegisteredBanSubject{"Bob", std::nullopt};
    }
    // This lookup also passes through the "username" job, so losing that one makes the ban subject
    // fail as well.
    const auto name = registered_username(id);
    if (!name) {
      return std::unexpected(name.error());
    }
    return RegisteredBanSubject{*name, std::string("2001:db8:1:2:3:4:5:6")};
  }
  std::expected<bool, ManagementOutcome> toggle_registered_cloak(const Uuid& id) override {
    lose_job("cloak");
    // Recorded before the outcome is looked at, so a refused toggle still shows up in calls; only
    // a lost job does not.
    calls.push_back("cloak " + uuid_hyphenated(id));
    if (operation_outcome != ManagementOutcome::Done) {
      return std::unexpected(operation_outcome);
    }
    cloaked = !cloaked;
    return cloaked;
  }
  boost::asio::awaitable<OnlineOperationOutcome> toggle_registered_muzzle(Uuid id) override {
    calls.push_back("muzzle " + uuid_hyphenated(id));
    // Shares its flag with the online toggle and is always done, so two calls in a row report on
    // and then off.
    muzzled = !muzzled;
    co_return OnlineOperationOutcome{ManagementOutcome::Done, muzzled};
  }
  boost::asio::awaitable<CreatedAccount> create_registered_user(std::string username,
                                                                admin_api::SecretText password,
                                                                std::uint8_t level) override {
    calls.push_back("create " + username + " [" + password.reveal() + "] " +
                    std::to_string(level));
    // A password is handed back only when the account was made and the request left its password
    // empty. A password chosen by the caller is never returned.
    if (create_outcome != ManagementOutcome::Done || !password.empty()) {
      co_return CreatedAccount{create_outcome, std::nullopt};
    }
    std::string made = "mbHLctnqevfY";
    co_return CreatedAccount{create_outcome, SecretBytes::take(made)};
  }
  boost::asio::awaitable<ManagementOutcome> disconnect_linked_server(std::string host,
                                                                     std::uint16_t port) override {
    calls.push_back("delink " + host + ":" + std::to_string(port));
    co_return operation_outcome;
  }
  boost::asio::awaitable<ChannelMutationOutcome> save_registered_channel(ChannelSaveRequest request,
                                                                         bool create) override {
    // The four flags are written as 0 or 1 in the order private, moderated, topic changeable,
    // anonymous: "1000" is a private channel with nothing else set.
    calls.push_back(std::string(create ? "register " : "change ") + request.name + " level " +
                    std::to_string(request.min_level) + " limit " +
                    std::to_string(request.member_limit) + " flags " +
                    std::to_string(request.is_private) + std::to_string(request.moderated) +
                    std::to_string(request.topic_changeable) + std::to_string(request.anonymous));
    co_return channel_outcome;
  }
  boost::asio::awaitable<ChannelMutationOutcome> remove_registered_channel(std::string name) override {
    calls.push_back("drop " + name);
    co_return channel_outcome;
  }
  std::expected<std::string, ManagementOutcome> set_channel_motd(const std::string& name,
                                                                 std::string motd) override {
    lose_job("motd");
    calls.push_back("motd " + name + " [" + motd + "]");
    if (operation_outcome != ManagementOutcome::Done) {
      return std::unexpected(operation_outcome);
    }
    // Spelled unlike the names the tests send, so an answer with "#Stored" proves that the router
    // returns the backend's name and not the one in the path.
    return "#Stored";
  }
  std::uint64_t protocol_payload_limit() const override { return payload_limit; }
  // The pool job named `lost_job` throws.
  void lose_job(std::string_view job) const {
    // The job names passed in are not empty, so the default empty lost_job matches none of them
    // and nothing throws.
    if (lost_job == job) {
      throw std::runtime_error("the job is lost");
    }
  }

  // Mutable because the list methods are const but still have to record what they were asked.
  mutable std::vector<ListComputation> computations;
  std::vector<std::string> calls;
  std::string token = "1:0:0:0";
  std::size_t count = 5;
  std::optional<ListFailure> failure;
  // Read by registered_username() alone, and so by what builds on it; the other methods go by
  // their outcome fields.
  bool storage_down = false;
  std::string lost_job;
  std::vector<std::string> linked; // the stored linked servers' host names; none: the job fails
  std::optional<LiveLinkSnapshot> live;
  ManagementOutcome friend_outcome = ManagementOutcome::Done;
  ManagementOutcome level_outcome = ManagementOutcome::Done;
  // By default nobody is online, so a deletion finds no one to disconnect.
  ManagementOutcome disconnect_outcome = ManagementOutcome::NotFound;
  ManagementOutcome ban_outcome = ManagementOutcome::Done;
  ManagementOutcome operation_outcome = ManagementOutcome::Done;
  bool muzzled = false;
  bool cloaked = false;
  ManagementOutcome create_outcome = ManagementOutcome::Done;
  ManagementOutcome unban_outcome = ManagementOutcome::Done;
  ChannelMutationOutcome channel_outcome{std::string("#Room")};
  std::uint64_t payload_limit = 2048;
};

// Builds a router over the fake backend, a fresh cursor store, a fixed signing key and a real
// blocking pool, and offers helpers to send a request and to read the answer and the audit events.
class ManagementRoutesTest : public ::testing::Test {
protected:
  ManagementRoutesTest() {
    backend_ = std::make_shared<FakeManagementBackend>();
    // The pool goes in as a plain pointer, so it must live as long as the router does.
    ManagementState state{log_.log, backend_, std::make_shared<ListCursorStore>(), {3}, &pool_};
    router_ = management_router(std::move(state));
  }

  // The administrator has three forms: a name, by default "root"; an empty string for an
  // administrator without a name, who is audited as "loopback-admin"; and std::nullopt for a
  // request without any administrator, which must be answered with 401.
  AdminResponse send(std::string method, std::string target, std::string body = {},
                     std::optional<std::string> admin = std::string("root")) {
    AdminRequest request;
    request.method = std::move(method);
    testing::set_request_target(request, target);
    // The content type is set together with a body, so requests without one carry neither.
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    if (admin) {
      request.admin = AuthenticatedAdmin{admin->empty() ? std::nullopt : admin, {}};
    }
    // Runs the handler to its end before returning, so the calls and audit events of this request
    // are complete when the test looks at them.
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  // A text member of the answer's object ("" when absent or not a text).
  static std::string member(const AdminResponse& response, const std::string& key) {
    // The tree stays in a named variable because the object and the text found below point into
    // it. The body must be a JSON object.
    const JsonValue tree = JsonValue::from_json_text(response.body).value();
    const auto* object = tree.if_object();
    const auto found = object->find(key);
    if (found == object->end() || !found->second.if_string()) {
      return {};
    }
    return *found->second.if_string();
  }

  // "<action> <actor> <target> <outcome>[ <state>]" of each audit event since the last call.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const JsonValue& event : log_.events()) {
      const std::string text = event.to_json_text();
      // Cuts the value out of the event's JSON text, from after the key's opening quote to the
      // next quote, so it suits values without escaped quotes. A key that is absent or has no text
      // value gives "-".
      const auto field = [&](std::string_view key) {
        const std::string marker = "\"" + std::string(key) + "\":\"";
        const std::size_t at = text.find(marker);
        if (at == std::string::npos) {
          return std::string("-");
        }
        const std::size_t start = at + marker.size();
        return text.substr(start, text.find('"', start) - start);
      };
      // The state is left out when absent, so an ordinary event ends with its outcome and a toggle
      // with "on" or "off".
      const std::string state = field("state");
      out.push_back(field("action") + " " + field("actor") + " " + field("target") + " " +
                    field("outcome") + (state == "-" ? "" : " " + state));
    }
    return out;
  }

  testing::OperationLogFixture log_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<FakeManagementBackend> backend_;
  // Declared after the pool, the backend and the log, so it is destroyed before them.
  AdminRouter router_;
};

TEST_F(ManagementRoutesTest, PagesThroughAListWithItsCursor) {
  // Two and a half pages at a limit of 100, so the second page also has a successor and must bring
  // a cursor of its own.
  backend_->count = 250;
  // "+u+" reads as " u " and is trimmed to "u". The follow-up request sends plain "u" and still
  // matches, so the cursor is bound to the trimmed filter.
  const AdminResponse first = send("GET", "/api/v1/admin/users/online?limit=100&filter=+u+");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_TRUE(first.body.starts_with(R"({"rows":[{"id":"","name":"u0",)")) << first.body;
  EXPECT_NE(first.body.find(R"("totalCount":250,"observedAtUtc":")"), std::string::npos);
  const std::string cursor = member(first, "nextCursor");
  // member() gives "" for a null cursor, so this also stops the test when no further page was
  // offered.
  ASSERT_EQ(cursor.size(), 104u);
  EXPECT_EQ(backend_->computations.back().filter, "u");

  const std::string again = "/api/v1/admin/users/online?limit=100&filter=u&cursor=" + cursor;
  const AdminResponse second = send("GET", again);
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_TRUE(second.body.starts_with(R"({"rows":[{"id":"","name":"u100",)")) << second.body;
  // The same cursor gives the same page again; every page with a successor a new cursor.
  EXPECT_EQ(send("GET", again).body.substr(0, 200), second.body.substr(0, 200));
  EXPECT_NE(member(second, "nextCursor"), cursor);

  // Without its limit and filter the request is another query, although the cursor itself is still
  // good.
  EXPECT_EQ(send("GET", "/api/v1/admin/users/online?cursor=" + cursor).body,
            R"({"error":"cursor_context_mismatch"})");
  EXPECT_EQ(send("GET", "/api/v1/admin/users/registered?limit=100&filter=u&cursor=" + cursor).body,
            R"({"error":"cross_route_cursor"})");
  // The data changed since the cursor was issued.
  backend_->token = "2:0:0:0";
  // The cursor's signature and context still hold; its token "1:0:0:0" no longer equals the
  // backend's. The backend's stale failure is answered with the same word as a cursor that is too
  // old, so a client has one case to handle: start the list again.
  const AdminResponse stale = send("GET", again);
  EXPECT_EQ(stale.status, 400u);
  EXPECT_EQ(stale.body, R"({"error":"expired_cursor"})");
}

TEST_F(ManagementRoutesTest, ListRefusalsAndFailures) {
  // 70000 fails while the query string is being read, so the answer is the reader's plain text.
  // The limit of 50 below reads well and is refused by the list's own check, with a JSON error
  // word.
  const AdminResponse unreadable = send("GET", "/api/v1/admin/users/online?limit=70000");
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(unreadable.body,
            "Failed to deserialize query string: limit: number too large to fit in target type");
  const AdminResponse limit = send("GET", "/api/v1/admin/bans?limit=50");
  EXPECT_EQ(limit.status, 400u);
  EXPECT_EQ(limit.body, R"({"error":"invalid_limit"})");
  const AdminResponse bans = send("GET", "/api/v1/admin/bans");
  // The time of observation is the current time, so it is taken from the answer and put into the
  // expected body. Its form is fixed, as in "2026-01-01T00:00:00Z", which is 20 characters.
  const std::string observed = member(bans, "observedAtUtc");
  EXPECT_EQ(observed.size(), 20u) << observed;
  EXPECT_EQ(bans.body,
            R"({"rows":[{"id":"0A","username":"amy","ipAddress":null,)"
            R"("bannedAtUtc":"2026-01-01T00:00:00Z","expiresAtUtc":null,"reason":"n/a"}],)"
            R"("nextCursor":null,"totalCount":1,"observedAtUtc":")" +
                observed + "\"}");
  // The channel list returns a failure and the linked server list throws, since no hosts are set.
  // Both must give the same answer.
  for (const char* path : {"/api/v1/admin/channels", "/api/v1/admin/linked-servers"}) {
    const AdminResponse failed = send("GET", path);
    EXPECT_EQ(failed.status, 503u) << path;
    EXPECT_EQ(failed.body, R"({"error":"management_unavailable"})") << path;
  }
}

// The live state is laid over the stored rows by host name, letter case ignored; a link
// layer that is not running leaves it unknown.
TEST_F(ManagementRoutesTest, LinkedServerRowsCarryTheLiveState) {
  // The capital in "North.example" matters: the live entries below spell it otherwise and must
  // still match, while the rows keep the stored order.
  backend_->linked = {"North.example", "south.example", "west.example"};
  // Fetches the list and turns each row into one line of text, a word or "null" per field with a
  // space after each. The six numbers are added only on request, so the simpler checks stay short.
  const auto states = [this](bool counts = false) {
    const JsonValue tree = JsonValue::from_json_text(send("GET", "/api/v1/admin/linked-servers").body).value();
    std::vector<std::string> out;
    for (const JsonValue& row : *tree.if_object()->find("rows")->second.if_array()) {
      const auto& fields = *row.if_object();
      std::string text;
      for (const char* key : {"state", "stateVia", "lastError"}) {
        const std::string* value = fields.find(key)->second.if_string();
        text += (value ? *value : std::string("null")) + " ";
      }
      for (const char* key : {"userCount", "fileCount", "totalBytes", "connectedSeconds",
                              "accountsLeftOut", "accountsPending"}) {
        const std::uint64_t* value = fields.find(key)->second.if_unsigned();
        if (counts) {
          text += (value ? std::to_string(*value) : std::string("null")) + " ";
        }
      }
      out.push_back(text);
    }
    return out;
  };
  // No snapshot is set yet, so the state is unknown and stays null instead of being reported as
  // disconnected.
  EXPECT_EQ(states(), (std::vector<std::string>(3, "null null null ")));
  // The last argument names the server a link goes through, and is empty for a direct one.
  // "east.example" is live but not stored and must not add a row; "west.example" is stored but not
  // live and shows as disconnected.
  LiveLinkSnapshot snapshot;
  add_live_link(snapshot, "north.EXAMPLE", "");
  add_live_link(snapshot, "south.example", "north.example");
  add_live_link(snapshot, "east.example", "");
  backend_->live = snapshot;
  EXPECT_EQ(states(), (std::vector<std::string>{"linked null null ", "linked_via north.example null ",
                                                "disconnected null null "}));

  // The link layer's live states: a host seen twice keeps its most advanced entry; a
  // host without one shows how its last link ended; a direct link shows its counts and
  // what its initial sync left of the accounts.
  LinkLiveStates live;
  // The Connecting entry comes later but is less advanced than Linked, so the first one wins with
  // its counts: 3 users, 40 files, 500 bytes, 75 seconds, then the two account numbers.
  live.entries = {{"North.example", LinkLiveStage::Linked, "", LinkLiveCounts{3, 40, 500}, 75,
                   LinkLiveAccounts{91908, 120}},
                  {"north.example", LinkLiveStage::Connecting, "", std::nullopt, 2},
                  {"SOUTH.example", LinkLiveStage::LoggingIn, "", std::nullopt}};
  // "south.example" also has an ended link on record, but it is logging in again, so its live
  // entry wins and its last error stays null.
  live.reasons = {{"west.example", 2}, {"south.example", 3}};
  backend_->live = live_link_snapshot_of(live);
  EXPECT_EQ(states(true),
            (std::vector<std::string>{"linked null null 3 40 500 75 91908 120 ",
                                      "logging_in null null null null null null null null ",
                                      "disconnected null auth_failed null null null null null null "}));
  // Code 2 was checked above. Codes 6, 254 and 255 have no word here and must give null instead of
  // a wrong reason.
  for (const std::uint8_t code : {0, 1, 3, 4, 5, 6, 254, 255}) {
    live.reasons = {{"west.example", code}};
    backend_->live = live_link_snapshot_of(live);
    // Indexed by the code. The empty text at 2 only keeps the later words in their places.
    const char* words[] = {"unreachable", "refused", "", "lost", "remote_closed", "operator"};
    // The last row is "west.example", the host whose reason the loop changes.
    EXPECT_EQ(states().back(), std::string("disconnected null ") +
                                   (code <= 5 ? std::string(words[code]) : "null") + " ")
        << int(code);
  }
}

TEST_F(ManagementRoutesTest, FriendMembership) {
  // The id is written in braces, one of the accepted forms, yet the backend must receive it
  // hyphenated and without them.
  const std::string path = "/api/v1/admin/users/registered/{" + std::string(kAmyId) + "}/friend";
  AdminResponse put = send("PUT", path);
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(put.body, R"({"isFriend":true})");
  // An administrator without a name still needs an actor, so the backend is given
  // "loopback-admin".
  EXPECT_EQ(send("DELETE", path, {}, std::string()).body, R"({"isFriend":false})");
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"friend " + std::string(kAmyId) + " on root",
                                      "friend " + std::string(kAmyId) + " off loopback-admin"}));
  backend_->friend_outcome = ManagementOutcome::NotFound;
  EXPECT_EQ(send("PUT", path).body, R"({"error":"registered_user_not_found"})");
  backend_->friend_outcome = ManagementOutcome::Unavailable;
  const AdminResponse down = send("PUT", path);
  EXPECT_EQ(down.status, 503u);
  // Friend changes have an error word of their own for an unavailable backend, while an unknown
  // account shares the general one.
  EXPECT_EQ(down.body, R"({"error":"friend_membership_unavailable"})");
  EXPECT_TRUE(audits().empty()) << "friend changes are not audited";
}

TEST_F(ManagementRoutesTest, PathIdsAndMissingAdministrator) {
  // The four text forms of an id, in either case.
  for (const std::string& id : {std::string("67E5504410B1426F9247BB680E5FE0C8"),
                                std::string(kAmyId), "{" + std::string(kAmyId) + "}",
                                std::string("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8")}) {
    // The status is enough here: the fake accepts any id for friend changes, so a refusal could
    // only come from reading the path.
    EXPECT_EQ(send("PUT", "/api/v1/admin/users/registered/" + id + "/friend").status, 200u) << id;
  }
  const AdminResponse bad = send("DELETE", "/api/v1/admin/users/registered/67e55044-10b1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  // The path is refused in plain text with the parser's reason: "67e55044-10b1" has two groups
  // where a hyphenated id has five.
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `id` with value `67e55044-10b1`: UUID parsing "
                      "failed: invalid group count: expected 5, found 2");
  // Without an administrator nothing is read, not even a malformed body.
  const AdminResponse anonymous = send(
      "PUT", "/api/v1/admin/users/registered/" + std::string(kAmyId) + "/level", "{", std::nullopt);
  // The body "{" is broken JSON, so a 401 instead of a complaint about the body shows that the
  // administrator is checked first.
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "");
  // Just the four friend changes from the loop; neither the bad id nor the anonymous request
  // reached the backend.
  EXPECT_TRUE(backend_->calls.size() == 4);
}

TEST_F(ManagementRoutesTest, LevelChanges) {
  const std::string path = "/api/v1/admin/users/registered/" + std::string(kAmyId) + "/level";
  EXPECT_EQ(send("PUT", path, R"({"level":4})").body, R"({"ok":true})");
  // The target is the account's stored name followed by the new level. The name has to be looked
  // up first, since the path holds only the id.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.level root Amy 4 success"}));
  const AdminResponse console = send("PUT", path, R"({"level":5})");
  // Level 5 is readable and refused by the level check with 400, while 256 does not fit the type
  // and fails as the body is read, with 422.
  EXPECT_EQ(console.status, 400u);
  EXPECT_EQ(console.body, R"({"error":"invalid_user_level"})");
  EXPECT_EQ(send("PUT", path, R"({"level":256})").status, 422u);
  // Neither refused level became a command, and the empty audit below shows that neither was
  // logged.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"level 4"}));
  EXPECT_TRUE(audits().empty());

  backend_->level_outcome = ManagementOutcome::Rejected;
  const AdminResponse refused = send("PUT", path, R"({"level":1})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"registered_user_mutation_rejected"})");
  // Once the command has been given, a refusal is audited as well, with the level that was asked
  // for.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.level root Amy 1 rejected"}));

  // An unknown account is answered before any command and is not audited.
  const AdminResponse unknown =
      send("PUT", "/api/v1/admin/users/registered/00000000000000000000000000000000/level",
           R"({"level":1})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"registered_user_not_found"})");
  // The name lookup fails before the level command, so the request is unavailable and leaves no
  // audit event.
  backend_->storage_down = true;
  EXPECT_EQ(send("PUT", path, R"({"level":1})").body,
            R"({"error":"registered_user_mutation_unavailable"})");
  EXPECT_TRUE(audits().empty());
}

TEST_F(ManagementRoutesTest, DeletionDisconnectsAnOnlineUser) {
  const std::string path = "/api/v1/admin/users/registered/" + std::string(kAmyId);
  // Offline: the disconnect finds nobody, which counts as done and is not audited.
  EXPECT_EQ(send("DELETE", path).body, R"({"ok":true})");
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.delete root Amy success"}));
  backend_->disconnect_outcome = ManagementOutcome::Done;
  EXPECT_EQ(send("DELETE", path).body, R"({"ok":true})");
  // Two events now: the disconnect is audited apart from the deletion, because this time it met a
  // user who was online.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.delete root Amy success",
                                                "admin.user.disconnect root Amy success"}));
  backend_->disconnect_outcome = ManagementOutcome::Unavailable;
  // The deletion itself went through before the disconnect failed, so a 503 here does not mean
  // that the account is still there.
  EXPECT_EQ(send("DELETE", path).status, 503u);
  // In each round the account is deleted first and its user disconnected second, by the name
  // looked up before the deletion.
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"delete", "disconnect Amy", "delete", "disconnect Amy",
                                      "delete", "disconnect Amy"}));
}

TEST_F(ManagementRoutesTest, BansAreAddedAndLiftedWithTheirAudit) {
  const AdminResponse added =
      send("POST", "/api/v1/admin/bans", R"({"username":" amy ","reason":" spam "})");
  EXPECT_EQ(added.status, 201u);
  EXPECT_EQ(added.body, R"({"ok":true})");
  // Checks answer before any command and are not audited.
  EXPECT_EQ(send("POST", "/api/v1/admin/bans", R"({"username":"a b"})").body,
            R"({"error":"invalid_ban_target"})");
  EXPECT_EQ(send("POST", "/api/v1/admin/bans", R"({"username":"amy","durationSecs":59})").body,
            R"({"error":"invalid_ban_duration"})");
  // The name was trimmed and made into the mask "amy!*", which serves as the audit target. The two
  // refused requests have left nothing.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.ban.add root amy!* success"}));

  // A default duration out of range, and a mask banned already.
  backend_->ban_outcome = ManagementOutcome::Rejected;
  EXPECT_EQ(send("POST", "/api/v1/admin/bans", R"({"ipAddress":"10.0.*.*"})").body,
            R"({"error":"invalid_ban_duration"})");
  backend_->ban_outcome = ManagementOutcome::Conflict;
  const AdminResponse again = send("POST", "/api/v1/admin/bans", R"({"username":"amy"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"ban_exists"})");
  backend_->ban_outcome = ManagementOutcome::Unavailable;
  EXPECT_EQ(send("POST", "/api/v1/admin/bans", R"({"username":"amy"})").body,
            R"({"error":"ban_unavailable"})");
  // The audit separates a ban that was turned down, "rejected" for both the duration and the
  // existing mask, from a backend that could not answer, "failure".
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.ban.add root *!10.0.*.* rejected",
                                                "admin.ban.add root amy!* rejected",
                                                "admin.ban.add root amy!* failure"}));

  // The unknown member "x" is ignored, the reason is trimmed, and the name keeps its capitals in
  // the mask.
  EXPECT_EQ(send("POST", "/api/v1/admin/bans/unban", R"({"username":"AMY","reason":" ok ","x":1})",
                 std::string())
                .body,
            R"({"ok":true})");
  // The unban refuses what the add refuses, so the ban looked up is the one removed.
  EXPECT_EQ(send("POST", "/api/v1/admin/bans/unban", R"({"username":"amy bob"})").body,
            R"({"error":"invalid_ban_target"})");
  backend_->unban_outcome = ManagementOutcome::NotFound;
  const AdminResponse missing = send("POST", "/api/v1/admin/bans/unban", R"({"ipAddress":"::1"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"ban_not_found"})");
  // A ban that is not there is audited as rejected, since the removal was asked of the backend and
  // not refused by a check.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.ban.remove loopback-admin AMY!* success",
                                                "admin.ban.remove root *!::1 rejected"}));
  // Six commands for ten requests: the two bad adds and the bad unban were stopped by checks, and
  // the last request, without an administrator, comes only after this comparison.
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"ban amy!* default [spam]", "ban *!10.0.*.* default []",
                                      "ban amy!* default []", "ban amy!* default []",
                                      "unban AMY!* [ok]", "unban *!::1 []"}));
  EXPECT_EQ(send("POST", "/api/v1/admin/bans", R"({"username":"amy"})", std::nullopt).status, 401u);
}

TEST_F(ManagementRoutesTest, OnlineActionsAreCheckedWholeThenDoneNameByName) {
  const std::string path = "/api/v1/admin/users/online/actions";
  std::string many = R"({"action":"disconnect","names":[)";
  // 501 names, one more than the 500 accepted further down.
  for (int i = 0; i < 501; ++i) {
    many += (i > 0 ? ",\"u" : "\"u") + std::to_string(i) + "\"";
  }
  const std::string refused = R"({"error":"invalid_user_action"})";
  // Most bodies break one rule: too many names or none; a name with a plain or full-width space,
  // with "!" or with a space in front; a reason given to a toggle, even an empty one; a control
  // character in a reason; a level out of range or missing; an unknown action. Names are not
  // trimmed here, unlike the name of a ban.
  for (const std::string& body :
       {many + "]}", std::string(R"({"action":"disconnect","names":[]})"),
        std::string(R"({"action":"disconnect","names":["a b"]})"),
        std::string(R"({"action":"disconnect","names":["a　b"]})"),
        std::string(R"({"action":"disconnect","names":["a!"]})"),
        std::string(R"({"action":"disconnect","names":[" a"]})"),
        std::string(R"({"action":"toggleMuzzle","names":["a"],"reason":""})"),
        std::string(R"({"action":"disconnect","names":["a"],"reason":"x\ty"})"),
        std::string(R"({"action":"setLevel","names":["a"],"level":5})"),
        std::string(R"({"action":"setLevel","names":["a"]})"),
        std::string(R"({"action":"nuke","names":["a"],"level":1})"),
        std::string(R"({"action":"idBan","names":["a"],"reason":"x\ny"})")}) {
    EXPECT_EQ(send("POST", path, body).body, refused) << body.substr(0, 60);
  }
  // A batch is checked as a whole before its first name is acted on, so a refused one has changed
  // nothing.
  EXPECT_TRUE(backend_->calls.empty());

  // Names that differ only in case are not merged: each entry gets its own command, result and
  // audit event.
  EXPECT_EQ(send("POST", path, R"({"action":"setLevel","names":["Amy","amy"],"level":0})").body,
            R"({"results":[{"name":"Amy","result":"ok"},{"name":"amy","result":"ok"}]})");
  // The same name twice toggles twice. The muzzle goes on and off again, as the last two audit
  // events show, and both entries report "ok".
  EXPECT_EQ(send("POST", path, R"({"action":"toggleMuzzle","names":["amy","amy"]})").body,
            R"({"results":[{"name":"amy","result":"ok"},{"name":"amy","result":"ok"}]})");
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.level root Amy 0 success",
                                                "admin.user.level root amy 0 success",
                                                "admin.user.muzzle root amy success on",
                                                "admin.user.muzzle root amy success off"}));

  // 500 names are accepted; a null reason is no reason.
  std::string five_hundred = R"({"action":"disconnect","reason":null,"names":[)";
  for (int i = 0; i < 500; ++i) {
    five_hundred += (i > 0 ? ",\"u" : "\"u") + std::to_string(i) + "\"";
  }
  backend_->disconnect_outcome = ManagementOutcome::Done;
  // Drops the calls of the level and muzzle actions, so the count below is one per name of this
  // batch.
  backend_->calls.clear();
  const AdminResponse all = send("POST", path, five_hundred + "]}");
  EXPECT_EQ(all.status, 200u);
  EXPECT_TRUE(all.body.starts_with(R"({"results":[{"name":"u0","result":"ok"},)"))
      << all.body.substr(0, 80);
  EXPECT_EQ(backend_->calls.size(), 500u);

  // A disconnect's reason, trimmed, goes with the kill.
  backend_->calls.clear();
  EXPECT_EQ(send("POST", path, R"({"action":"disconnect","names":["amy"],"reason":" 荒らし "})").body,
            R"({"results":[{"name":"amy","result":"ok"}]})");
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"disconnect amy [荒らし]"}));
}

TEST_F(ManagementRoutesTest, OnlineBansBanThenDisconnect) {
  const std::string path = "/api/v1/admin/users/online/actions";
  // A ban that exists already still disconnects; a user gone by then counts as done.
  backend_->ban_outcome = ManagementOutcome::Conflict;
  // The refused ban is audited as rejected, yet the name's result is "ok", because the ban stands
  // and the user is gone.
  backend_->disconnect_outcome = ManagementOutcome::Done;
  EXPECT_EQ(send("POST", path, R"({"action":"idBan","names":["amy"],"reason":" spam "})").body,
            R"({"results":[{"name":"amy","result":"ok"}]})");
  backend_->ban_outcome = ManagementOutcome::Done;
  // The ban works but the user has left by the time of the disconnect. The results stay "ok", and
  // the audit below holds no disconnect events for these names.
  backend_->disconnect_outcome = ManagementOutcome::NotFound;
  // "alice" is banned by her exact IPv4 address, "six" by the /64 network of the IPv6 address:
  // 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64. "ghost" is not online, and "hidden" has no
  // address to ban. One name's failure does not stop the others.
  EXPECT_EQ(send("POST", path,
                 R"({"action":"ipBan","names":["alice","six","ghost","hidden"],"reason":"spam"})")
                .body,
            R"({"results":[{"name":"alice","result":"ok"},{"name":"six","result":"ok"},)"
            R"({"name":"ghost","result":"not_found"},{"name":"hidden","result":"rejected"}]})");
  // Without a reason the ban's reason is still "alice:", so the entry shows whom the address
  // belonged to, and the disconnect gets no reason at all.
  EXPECT_EQ(send("POST", path, R"({"action":"ipBan","names":["alice"]})").body,
            R"({"results":[{"name":"alice","result":"ok"}]})");
  // The name in front of the reason goes into address bans alone; a ban by name and the disconnect
  // carry the reason as given.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{
                                 "ban amy!* default [spam]", "disconnect amy [spam]",
                                 "ban *!192.0.2.7 default [alice: spam]", "disconnect alice [spam]",
                                 "ban *!2001:db8:1:2::/64 default [six: spam]", "disconnect six [spam]",
                                 "ban *!192.0.2.7 default [alice:]", "disconnect alice"}));
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.ban.add root amy!* rejected",
                                                "admin.user.disconnect root amy success",
                                                "admin.ban.add root *!192.0.2.7 success",
                                                "admin.ban.add root *!2001:db8:1:2::/64 success",
                                                "admin.ban.add root *!192.0.2.7 success"}));
  // A failed ban leaves the user online.
  backend_->ban_outcome = ManagementOutcome::Unavailable;
  backend_->calls.clear();
  EXPECT_EQ(send("POST", path, R"({"action":"idBan","names":["amy"]})").body,
            R"({"results":[{"name":"amy","result":"unavailable"}]})");
  // The ban was tried and nothing came after it. Compare the existing ban at the start of this
  // test, where the disconnect still followed.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"ban amy!* default []"}));
}

TEST_F(ManagementRoutesTest, RegisteredActionsBanAndToggleAccountsById) {
  const std::string path = "/api/v1/admin/users/registered/actions";
  const std::string amy(kAmyId);
  const std::string bob(kBobId);
  // A well-formed id that belongs to no account, so it passes the check of the whole batch and
  // fails only as its own entry.
  const std::string gone = "00000000-0000-4000-8000-000000000000";
  // The same id 501 times: the limit counts entries, not distinct accounts.
  std::string many = R"({"action":"delete","ids":[)";
  for (int i = 0; i < 501; ++i) {
    many += (i > 0 ? ",\"" : "\"") + amy + "\"";
  }
  // The last body shows that a level is refused with an action that takes none, as a reason is
  // with a toggle.
  for (const std::string& body :
       {many + "]}", std::string(R"({"action":"delete","ids":[]})"),
        R"({"action":"toggleCloak","ids":[")" + amy + R"("],"reason":""})",
        R"({"action":"setLevel","ids":[")" + amy + R"("],"level":5})",
        R"({"action":"delete","ids":[")" + amy + R"("],"level":1})"}) {
    EXPECT_EQ(send("POST", path, body).body, R"({"error":"invalid_user_action"})")
        << body.substr(0, 60);
  }
  EXPECT_TRUE(backend_->calls.empty());

  // The ids come back hyphenated in lower case, in request order, repeats included.
  const std::string upper = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";
  // The ban mask is built from the stored name, "Amy!*", although the request knows only the id.
  // The unknown id is reported and neither banned nor audited.
  EXPECT_EQ(send("POST", path,
                 R"({"action":"idBan","ids":[")" + upper + R"(",")" + gone + R"("],"reason":"x"})")
                .body,
            R"({"results":[{"id":")" + amy + R"(","result":"ok"},{"id":")" + gone +
                R"(","result":"not_found"}]})");
  // Amy's last address is IPv6 and is widened to its /64 network. Bob has never logged in, so
  // there is no address to ban and his entry is rejected without a command.
  EXPECT_EQ(send("POST", path, R"({"action":"ipBan","ids":[")" + amy + R"(",")" + bob + R"("]})")
                .body,
            R"({"results":[{"id":")" + amy + R"(","result":"ok"},{"id":")" + bob +
                R"(","result":"rejected"}]})");
  EXPECT_EQ(send("POST", path,
                 R"({"action":"toggleMuzzle","ids":[")" + amy + R"(",")" + amy + R"("]})")
                .status,
            200u);
  // Also read by the cloak toggle, whose refusal is audited without a state because nothing was
  // switched.
  backend_->operation_outcome = ManagementOutcome::Rejected;
  EXPECT_EQ(send("POST", path, R"({"action":"toggleCloak","ids":[")" + amy + R"("]})").body,
            R"({"results":[{"id":")" + amy + R"(","result":"rejected"}]})");
  // No ban disconnects anyone.
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"ban Amy!* default [x]",
                                      "ban *!2001:db8:1:2::/64 default [Amy:]", "muzzle " + amy,
                                      "muzzle " + amy, "cloak " + amy}));
  // The two muzzle events end in "on" and "off": the repeated id was toggled twice, in request
  // order.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.ban.add root Amy!* success",
                                                "admin.ban.add root *!2001:db8:1:2::/64 success",
                                                "admin.user.muzzle root Amy success on",
                                                "admin.user.muzzle root Amy success off",
                                                "admin.user.cloak root Amy rejected"}));
}

TEST_F(ManagementRoutesTest, CreatedAccountsShowAGeneratedPasswordOnce) {
  const std::string path = "/api/v1/admin/users/registered";
  // An account cannot be created at level 0 or 5; the creations below use the lowest and highest
  // levels that pass, 1 and 4.
  for (const char* level : {"0", "5"}) {
    EXPECT_EQ(send("POST", path,
                   std::string(R"({"username":"zed","password":"","level":)") + level + "}")
                  .body,
              R"({"error":"invalid_user_level"})");
  }
  EXPECT_TRUE(backend_->calls.empty());

  // An empty password asks for a generated one, and this answer is where it is shown.
  const AdminResponse made =
      send("POST", path, R"({"username":"Zed","password":"","level":4})");
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(made.body, R"({"generatedPassword":"mbHLctnqevfY","ok":true})");
  // With a password of its own, the answer still has the member, but null, so its shape does not
  // change.
  EXPECT_EQ(send("POST", path, R"({"username":"yul","password":"secret1","level":1})").body,
            R"({"generatedPassword":null,"ok":true})");
  backend_->create_outcome = ManagementOutcome::Rejected;
  const AdminResponse refused = send("POST", path, R"({"username":"xav","password":"","level":1})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"registered_user_mutation_rejected"})");
  // Only the generated password is audited, and never its text.
  const std::vector<JsonValue> events = log_.events();
  // Of the three creations sent to the backend, only the first one generated a password. The one
  // with its own password and the refused one log nothing.
  ASSERT_EQ(events.size(), 1u);
  // The whole event is searched as text instead of through audits(), so the password would be
  // found in whatever field it appeared.
  const std::string text = events[0].to_json_text();
  EXPECT_NE(text.find(R"("admin.password.generated")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Zed")"), std::string::npos) << text;
  EXPECT_EQ(text.find("mbHLctnqevfY"), std::string::npos) << text;
}

TEST_F(ManagementRoutesTest, LinkDisconnectAnswersAndAuditsEachOutcome) {
  struct Case {
    ManagementOutcome outcome;
    unsigned status;
    const char* body;
    const char* audit;
  };
  // Success is a 204 without a body. An unknown server and one that is not linked have separate
  // answers but the same audit word, since both were turned down, while an unavailable backend is
  // a failure.
  for (const Case& c : {Case{ManagementOutcome::Done, 204, "", "success"},
                        Case{ManagementOutcome::NotFound, 404,
                             R"({"error":"linked_server_not_found"})", "rejected"},
                        Case{ManagementOutcome::Conflict, 409,
                             R"({"error":"linked_server_not_linked"})", "rejected"},
                        Case{ManagementOutcome::Unavailable, 503,
                             R"({"error":"linked_servers_unavailable"})", "failure"}}) {
    backend_->operation_outcome = c.outcome;
    const AdminResponse answer = send("POST", "/api/v1/admin/linked-servers/disconnect",
                                      R"({"hostname":"hub.example","port":0})");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // audits() starts after the events already read, so each round sees exactly its own one.
    EXPECT_EQ(audits(), (std::vector<std::string>{std::string("admin.link.disconnect root ") +
                                                  "hub.example " + c.audit}));
  }
  // Port 0 is passed on as it was given and does not appear in the audit target.
  EXPECT_EQ(backend_->calls.front(), "delink hub.example:0");
}

TEST_F(ManagementRoutesTest, ChannelSavesAndDropsAnswerTheirOutcome) {
  const std::string path = "/api/v1/admin/channels/registered";
  // Leaves out the member limit and three of the flags, so the recorded call shows the defaults:
  // limit 100, not moderated, topic not changeable, not anonymous.
  const std::string body = R"({"name":"room","topic":"hi","private":true,"minLevel":"moderator"})";
  const AdminResponse created = send("POST", path, body);
  EXPECT_EQ(created.status, 201u);
  // The name in the answer is the backend's "#Room", not the "room" that was sent.
  EXPECT_EQ(created.body, R"({"channel":"#Room"})");
  EXPECT_EQ(send("PUT", path,
                 R"({"name":"#Room","topic":"","private":false,"minLevel":"elite",)"
                 R"("memberLimit":7,"anonymous":true,"moderated":true,"topicChangeable":true})")
                .status,
            200u);
  EXPECT_EQ(send("DELETE", path, R"({"name":"ROOM"})").status, 200u);
  // The names reach the backend as written, without a "#" added or the case changed. The minimum
  // levels arrive as numbers: "moderator" as 2 and "elite" as 4.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"register room level 2 limit 100 flags 1000",
                                                       "change #Room level 4 limit 7 flags 0111",
                                                       "drop ROOM"}));

  struct Case {
    ChannelMutationOutcome outcome;
    unsigned status;
    const char* body;
  };
  using Refused = ChannelMutationOutcome::Refused;
  // Most outcomes are one fixed error word. A refusal with a text of its own passes it on as
  // "message", with its quotes escaped for JSON, and a refusal without one writes null so that the
  // member is always there.
  for (const Case& c : {
           Case{{ChannelMutationError::Invalid}, 400, R"({"error":"invalid_channel"})"},
           Case{{ChannelMutationError::Exists}, 409, R"({"error":"channel_exists"})"},
           Case{{ChannelMutationError::NotFound}, 404, R"({"error":"channel_not_found"})"},
           Case{{ChannelMutationError::TooMany}, 409, R"({"error":"too_many_channels"})"},
           Case{{ChannelMutationError::Conflict}, 409, R"({"error":"channel_conflict"})"},
           Case{{ChannelMutationError::Unavailable}, 503, R"({"error":"channel_unavailable"})"},
           Case{{Refused{"no \"way\""}}, 409,
                R"({"error":"channel_rejected","message":"no \"way\""})"},
           Case{{Refused{}}, 409, R"({"error":"channel_rejected","message":null})"},
       }) {
    backend_->channel_outcome = c.outcome;
    // Creating and changing differ in their success status but share these error answers, and the
    // removal below gives the same bodies.
    for (const char* method : {"POST", "PUT"}) {
      const AdminResponse answer = send(method, path, body);
      EXPECT_EQ(answer.status, c.status) << method << " " << c.body;
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(send("DELETE", path, R"({"name":"room"})").body, c.body);
  }

  // Refusals before the backend is asked: no administrator, a body the document
  // refuses, a topic whose frame is over the limit.
  backend_->calls.clear();
  EXPECT_EQ(send("POST", path, body, std::nullopt).status, 401u);
  // "console" is not a level a channel can require; it fails while the body is read, hence 422 and
  // not the 400 of an invalid channel.
  EXPECT_EQ(send("POST", path, R"({"name":"room","topic":"","private":false,"minLevel":"console"})")
                .status,
            422u);
  // The topic alone is 40 bytes, exactly the limit. The size reported is 46, so what is measured
  // is the frame with the channel name in it, not just the topic.
  backend_->payload_limit = 40;
  const AdminResponse large =
      send("POST", path, R"({"name":"#room","topic":")" + std::string(40, 't') +
                             R"(","private":false,"minLevel":"user"})");
  EXPECT_EQ(large.status, 400u);
  EXPECT_EQ(large.body, R"({"error":"payload_too_large","limit":40,"size":46})");
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(ManagementRoutesTest, ChannelMotdIsStoredUnderTheNameOfThePath) {
  // "%23" decodes to "#", so the backend is given "#stored". The unknown member "x" is skipped
  // even though it holds nested values.
  const AdminResponse stored =
      send("PUT", "/api/v1/admin/channels/%23stored/motd", R"({"motd":"hello\nthere","x":[{}]})");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, R"({"channel":"#Stored"})");
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"motd #stored [hello\nthere]"}));

  backend_->payload_limit = 10;
  // Lines starting with ";" are never sent, so they are not measured.
  EXPECT_EQ(send("PUT", "/api/v1/admin/channels/x/motd", R"({"motd":";)" + std::string(50, 'c') +
                                                             R"(\n;more"})")
                .status,
            200u);
  // The first line would fit into 10 bytes; the 20 bytes of the second are what breaks the limit.
  const AdminResponse large =
      send("PUT", "/api/v1/admin/channels/x/motd", R"({"motd":"short\n)" + std::string(20, 'm') + R"("})");
  EXPECT_EQ(large.status, 400u);
  EXPECT_TRUE(large.body.starts_with(R"({"error":"payload_too_large","limit":10,"size":)"))
      << large.body;

  // Raised again so that the answers below come from the backend's outcome and not from the size
  // check.
  backend_->payload_limit = 2048;
  for (const auto& [outcome, status, answer] :
       {std::tuple{ManagementOutcome::NotFound, 404u, R"({"error":"channel_not_found"})"},
        std::tuple{ManagementOutcome::Unavailable, 503u, R"({"error":"channel_motd_unavailable"})"}}) {
    backend_->operation_outcome = outcome;
    const AdminResponse refused = send("PUT", "/api/v1/admin/channels/x/motd", R"({"motd":""})");
    EXPECT_EQ(refused.status, status);
    EXPECT_EQ(refused.body, answer);
  }

  backend_->calls.clear();
  // The byte FF cannot occur in UTF-8, so the name is refused in plain text before the body or the
  // backend matters.
  const AdminResponse bad = send("PUT", "/api/v1/admin/channels/%FF/motd", R"({"motd":""})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `id`");
  EXPECT_EQ(send("PUT", "/api/v1/admin/channels/x/motd", R"({"motd":""})", std::nullopt).status,
            401u);
  EXPECT_TRUE(backend_->calls.empty());
}

// A job that throws on the pool answers as the backend's own Unavailable does.
TEST_F(ManagementRoutesTest, AJobLostOnThePoolAnswersUnavailable) {
  const std::string amy(kAmyId);
  struct Case {
    std::string job;
    std::string method;
    std::string path;
    std::string body;
    std::string answer;
  };
  // Each row names the job that throws. Routes for a single change answer with their own error
  // word, while the batch actions report "unavailable" in the result of the entry concerned and
  // still give a list.
  const std::vector<Case> cases{
      {"friend", "PUT", "/api/v1/admin/users/registered/{" + amy + "}/friend", "",
       R"({"error":"friend_membership_unavailable"})"},
      {"username", "PUT", "/api/v1/admin/users/registered/" + amy + "/level", R"({"level":1})",
       R"({"error":"registered_user_mutation_unavailable"})"},
      {"motd", "PUT", "/api/v1/admin/channels/x/motd", R"({"motd":""})",
       R"({"error":"channel_motd_unavailable"})"},
      {"address", "POST", "/api/v1/admin/users/online/actions",
       R"({"action":"ipBan","names":["alice"]})",
       R"({"results":[{"name":"alice","result":"unavailable"}]})"},
      {"ban subject", "POST", "/api/v1/admin/users/registered/actions",
       R"({"action":"ipBan","ids":[")" + amy + R"("]})",
       R"({"results":[{"id":")" + amy + R"(","result":"unavailable"}]})"},
      {"cloak", "POST", "/api/v1/admin/users/registered/actions",
       R"({"action":"toggleCloak","ids":[")" + amy + R"("]})",
       R"({"results":[{"id":")" + amy + R"(","result":"unavailable"}]})"},
  };
  for (const Case& c : cases) {
    // Just one job is lost at a time, so steps before it, such as the name lookup ahead of the
    // cloak toggle, still work.
    backend_->lost_job = c.job;
    EXPECT_EQ(send(c.method, c.path, c.body).body, c.answer) << c.job;
  }
  // The fake throws before it records, so an empty list shows that no route went on to another
  // command after its job was lost.
  EXPECT_TRUE(backend_->calls.empty());
  // Only the toggle, whose account was found before its job was lost, is audited.
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.user.cloak root Amy failure"}));
}

TEST_F(ManagementRoutesTest, WithoutAnOperationLogChangesAreTheSame) {
  // The operation log is optional. This state has none but keeps the same backend and pool, so the
  // recorded calls can be compared as before.
  ManagementState state{std::nullopt, backend_, std::make_shared<ListCursorStore>(), {}, &pool_};
  // Replaces the fixture's router, which was built with a log; requests sent from here on go to
  // the new one.
  router_ = management_router(std::move(state));
  EXPECT_EQ(send("PUT", "/api/v1/admin/users/registered/" + std::string(kAmyId) + "/level",
                 R"({"level":2})")
                .body,
            R"({"ok":true})");
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"level 2"}));
  // The fixture's own log still exists and stays empty, so the change was not written there by
  // some other way.
  EXPECT_TRUE(audits().empty());
}

} // namespace
} // namespace kestrum
