#pragma once

// What the server query tests share: a runtime over a registry of logged-in users and
// an account database with a login authority, and scripted stand-ins for the link layer
// (LinkQueryService, ServerPingRelay), the link routes of the user directory, the
// variable store and the process control.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/session_registry.hpp"
#include "runtime/config_variable_store.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/process_control.hpp"
#include "runtime/server_ping_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/account_event_fixture.hpp"
#include "server/support/listed_users_directory.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum::testing {

using Frames = std::vector<DecodedFrame>;

// Answers from its public fields at the moment a call runs, so a test may change them between two
// events.
class ScriptedLinks final : public LinkQueryService {
public:
  std::vector<LinkedServerReport> servers;
  std::vector<std::pair<std::string, std::string>> consoles;
  // Keyed by link id; an id that is not listed reads as a pair of zeros.
  std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> share_counts;
  // One entry for each send_pings call, holding the targets of that call.
  std::vector<std::vector<std::string>> pings_sent;

  // co_return copies the field, so the script is still there for the next call.
  boost::asio::awaitable<std::vector<LinkedServerReport>> linked_servers() override {
    co_return servers;
  }
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> link_lags() override {
    co_return std::vector<std::pair<std::string, std::uint64_t>>{};
  }
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  linked_server_pairs() override {
    co_return consoles;
  }
  // The targets are the names in servers, in that order. With no servers the answer is still true,
  // with an empty list.
  boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> ping_all_targets() override {
    std::vector<std::string> targets;
    for (const LinkedServerReport& server : servers) {
      targets.push_back(server.name);
    }
    co_return std::pair{true, targets};
  }
  // Accepted but not recorded: pings_sent stays as it was.
  boost::asio::awaitable<bool> send_channel_pings(ChannelPingRequest /*ping*/) override {
    co_return true;
  }
  boost::asio::awaitable<bool> send_pings(std::vector<std::string> targets,
                                          std::uint32_t /*start_ms*/) override {
    pings_sent.push_back(std::move(targets));
    co_return true;
  }
  boost::asio::awaitable<std::optional<LinkLiveStates>> link_live_states() override {
    co_return std::nullopt;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_share_counts(std::int32_t id) override {
    const auto found = share_counts.find(id);
    return found == share_counts.end() ? std::pair<std::uint32_t, std::uint32_t>{0, 0} : found->second;
  }
};

// Writes down each relay and then answers by whether the server is in linked. With linked left
// empty, every ping and every single-server command is reported as not taken.
class RecordingRelay final : public ServerPingRelay {
public:
  std::vector<std::string> linked; // the servers that take what is relayed to them
  std::vector<std::vector<std::string>> calls; // (operation, server, requester, text)

  // The strings are taken by value because the coroutine body runs only once it is awaited; its
  // frame needs copies of its own by then.
  boost::asio::awaitable<bool> relay_ping(std::string server, std::string requester,
                                          std::string text) override {
    // Recorded before the answer is worked out, so attempts on servers that are not linked show up
    // too.
    calls.push_back({"ping", server, requester, text});
    co_return takes(server);
  }
  boost::asio::awaitable<bool> relay_config_command(std::string server, std::string requester,
                                                    std::string text, bool /*utf8*/) override {
    calls.push_back({"config", server, requester, text});
    co_return takes(server);
  }
  boost::asio::awaitable<void> broadcast_config_command(std::string requester, std::string text,
                                                        bool /*utf8*/) override {
    // The empty second field keeps the four columns of calls, since a broadcast names no server.
    calls.push_back({"broadcast", "", requester, text});
    co_return;
  }

private:
  // Compares exactly, so "Leaf" does not match "leaf".
  [[nodiscard]] bool takes(const std::string& server) const {
    for (const std::string& name : linked) {
      if (name == server) {
        return true;
      }
    }
    return false;
  }
};

// Link routes and linked users, as a user directory reports them.
class ScriptedDirectory final : public ListedUsersDirectory {
public:
  LinkShareTotals totals;

  // The lookups below find nobody on any link; only the totals, and what the base class offers,
  // can be scripted.
  std::optional<NetworkUserView> lookup_network_user(std::string_view /*nick*/) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view /*nick*/) const override { return {}; }
  UserPresence find_user_presence(std::string_view /*nick*/) const override { return {}; }
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view /*nick*/) const override {
    return std::nullopt;
  }
  std::optional<LinkRoute> route_for_link(std::int32_t /*slot*/) const override {
    return std::nullopt;
  }
  // Returned as set, not added up from the routes: a test that needs both to agree must set both.
  LinkShareTotals sum_link_share_totals() const override { return totals; }
};

class ScriptedVariables final : public ConfigVariableStore {
public:
  // Kept in list order; if a name occurs twice, read_variable returns the first.
  std::vector<std::pair<std::string, std::string>> values;
  // The answer of change_variable; false plays a store that refuses the change.
  bool accepts = true;
  std::vector<std::vector<std::string>> changes; // (name, value, actor)
  std::vector<std::string> reads;

  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> list_variables() override {
    co_return values;
  }
  boost::asio::awaitable<std::optional<std::string>> read_variable(std::string name) override {
    // Noted before the search, so names that are not found are recorded as well.
    reads.push_back(name);
    for (const auto& [known, value] : values) {
      if (known == name) {
        co_return value;
      }
    }
    co_return std::nullopt;
  }
  // Only records the request. values is left alone, so a later read still gives the old value even
  // when the change was accepted.
  boost::asio::awaitable<bool> change_variable(std::string name, std::string value,
                                               std::string actor) override {
    changes.push_back({name, value, actor});
    co_return accepts;
  }
};

class FakeProcessControl final : public ProcessControl {
public:
  int restarts = 0;
  int reboots = 0;
  // Once set, every restart fails with this text until the field is reset.
  std::optional<std::string> restart_failure;

  std::expected<void, std::string> restart(std::optional<Database> /*database*/) override {
    // Counted before the failure is considered, so restarts tells how often a restart was tried,
    // not how often one succeeded.
    ++restarts;
    if (restart_failure) {
      return std::unexpected(*restart_failure);
    }
    return {};
  }
  void reboot(std::optional<Database> /*database*/) override { ++reboots; }
};

class ServerQueryTest : public AccountEventFixture {
protected:
  // The hook in the runtime is weak, so this member is what keeps the scripted links alive during
  // a test.
  std::shared_ptr<ScriptedLinks> links = std::make_shared<ScriptedLinks>();
  std::shared_ptr<ScriptedDirectory> directory = std::make_shared<ScriptedDirectory>();

  ServerQueryTest() {
    set_up_login_runtime(runtime, pool, db.database(), registry);
    runtime.user_directory = directory;
    // The full name heads the console and alias lists, while the display name is the alias shown
    // beside it, as in "hub.example  \thub".
    runtime.own_name = "hub.example";
    runtime.server_display_name = "hub";
    runtime.settings_database = db.database();
  }

  // Makes the scripted link layer the runtime's (held weakly, as the link layer does).
  void install_links() {
    // The hook is swapped under the mutex that belongs to it, as it is in uninstall_links.
    const std::lock_guard lock(runtime.link_queries->mutex);
    runtime.link_queries->hook = links;
  }

  // Returns to the state the constructor leaves, a runtime without links; links itself keeps its
  // script and can be installed again.
  void uninstall_links() {
    const std::lock_guard lock(runtime.link_queries->mutex);
    runtime.link_queries->hook.reset();
  }

  // Changes the stored OpenNap settings with `change`.
  template <class Change>
  void store_settings(Change change) {
    // Creates the settings if none are stored yet, so a test can call this first. It must use the
    // same own_name as the runtime.
    auto loaded = load_or_initialize_open_nap_settings(db.database(), runtime.own_name);
    ASSERT_TRUE(loaded.has_value());
    change(loaded->runtime);
    // Copied out before loaded is moved from, so the save gets the revision that belongs to the
    // settings just read.
    const std::uint64_t revision = loaded->revision;
    ASSERT_TRUE(save_open_nap_settings(db.database(), revision, std::move(*loaded), "test").has_value());
  }

  EventReplyRun run(KindFunction kind_function, SessionEventKind kind, FrameEventInput input) {
    return run_frame_event(io, runtime, kind_function, kind, input);
  }
};

} // namespace kestrum::testing
