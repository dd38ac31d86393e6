/*
 * Lets a test drive a real session registry while it controls the time and the registry's
 * collaborators. The harness owns one registry over a manual clock; a login becomes a reservation,
 * then a commit request with its own close signal, then a commit, and the ends of that signal stay
 * in the harness for the test to use. The fakes answer from plain members the test fills in and
 * note what they were asked or sent. Where no public operation reaches a state, the access struct
 * changes or reads the registry's private members, mostly under the registry's own lock.
 */
#pragma once

// Shared pieces of the session registry tests: a clock the test moves, fakes of the
// share catalogue, the transfer directory and the lifecycle sink, and a fixture that
// logs users in with one call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"

namespace kestrum {

// The registry's private state, for setting up what no built operation produces yet
// (closing entries, hotlists, counters) and for reading revisions.
struct SessionRegistryTestAccess {
  // The lock lasts as long as the returned guard, so the caller has to keep it in a named
  // variable.
  static std::unique_lock<ReadMostlyMutex> lock(const SessionRegistry& registry) {
    return registry.lock_state();
  }
  // Takes no lock: hold lock() while using the reference if another thread may touch the registry.
  static RegistryState& state(SessionRegistry& registry) { return registry.state_; }

  // Runs `change` on the entry with exactly this handle, under the registry lock. A
  // hotlist set here is indexed as hotlist_add would have indexed it.
  template <class Change>
  static void edit(SessionRegistry& registry, const SessionHandle& handle, Change change) {
    // Held until `change` has returned, so `change` must not call a helper here that asks for the
    // same lock.
    const auto guard = lock(registry);
    RegistryState& state = registry.state_;
    SessionEntry* entry = state.find_entry_mut(handle);
    // On an unknown handle this records a fatal failure and returns from edit() only; `change`
    // does not run, and the calling test goes on.
    ASSERT_NE(entry, nullptr);
    // Has to come before `change`, while the entry still holds the old hotlist: a key that
    // `change` removes could no longer be found from the entry and would stay indexed. The loop
    // below then indexes whatever the entry lists afterwards.
    state.forget_hotlist(*entry);
    change(*entry);
    for (const HotlistEntry& item : entry->hotlist) {
      state.index_hotlist_entry(item.username_key, entry->id);
    }
  }
  // Sets the flag and nothing else; no close signal is sent from here.
  static void mark_closing(SessionRegistry& registry, const SessionHandle& handle) {
    edit(registry, handle, [](SessionEntry& entry) { entry.closing = true; });
  }
  static std::uint64_t revision(SessionRegistry& registry) {
    const auto guard = lock(registry);
    return registry.state_.revision;
  }
  static std::uint64_t published_revision(SessionRegistry& registry) {
    const auto guard = lock(registry);
    return registry.state_.published_revision;
  }
  // Wakes every waiter on the registry's change condition once.
  static void wake_waiters(SessionRegistry& registry) { registry.change_condition_.notify_all(); }
  static std::optional<CleanupRetryEntry> cleanup_retry(SessionRegistry& registry,
                                                        const SessionHandle& handle) {
    // The retry map has a mutex of its own, apart from the state lock. The entry is returned as a
    // copy, so it stays valid once the mutex is released.
    const std::lock_guard guard(registry.retry_map_mutex_);
    const auto found = registry.cleanup_retries_.find(handle);
    return found == registry.cleanup_retries_.end() ? std::nullopt : std::optional(found->second);
  }
  static std::size_t pending_events(SessionRegistry& registry) {
    const auto guard = lock(registry);
    return registry.state_.pending_events.size();
  }
};

// Time stands still until the test moves it. The counters are atomic, so registry threads may read
// them while the test advances the clock.
class ManualClock final : public SessionRegistryClock {
public:
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return base_ + std::chrono::milliseconds(offset_ms_.load());
  }
  [[nodiscard]] std::uint64_t unix_seconds() const override { return unix_.load(); }
  void advance(std::chrono::milliseconds by) {
    // The monotonic time moves by the full amount but the Unix time by whole seconds only, and the
    // rest is not carried over: advancing 1500 ms adds 1 second, and two steps of 500 ms add none.
    offset_ms_ += by.count();
    unix_ += static_cast<std::uint64_t>(by.count() / 1000);
  }
  // Moves the Unix time alone; the monotonic time keeps its value.
  void set_unix(std::uint64_t seconds) { unix_ = seconds; }

private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
  std::atomic<std::uint64_t> unix_{1'700'000'000};
};

// Answers share queries from `counts` and `holders`. It has no lock, so the test must not change
// these while another thread may be asking.
class FakeShareSource final : public ShareCountSource {
public:
  std::map<SessionHandle, ShareFigures> counts;
  std::optional<std::vector<SessionHandle>> holders;
  bool answers = true;
  std::vector<std::vector<SessionHandle>> asked;

  std::optional<ShareFiguresByHandle>
  read_share_counts(std::span<const SessionHandle> handles) override {
    // Noted before the `answers` check, so `asked` also holds the queries that got no answer.
    asked.emplace_back(handles.begin(), handles.end());
    if (!answers) {
      return std::nullopt;
    }
    ShareFiguresByHandle out;
    for (const SessionHandle& handle : handles) {
      // A handle without figures is left out of the result instead of being reported as zero,
      // which keeps "unknown" apart from "shares nothing".
      if (const auto it = counts.find(handle); it != counts.end()) {
        out.emplace(handle, it->second);
      }
    }
    return out;
  }
  // Ignores both arguments and `answers`; as long as `holders` is unset the reply is nullopt.
  std::optional<std::vector<SessionHandle>> read_share_holders(std::string_view,
                                                               std::string_view) override {
    return holders;
  }
};

class FakeTransferDirectory final : public TransferDirectory {
public:
  std::map<std::string, CarriedTransferRecord, std::less<>> carried;
  std::map<std::string, NetworkUserTransferView, std::less<>> views;

  std::optional<CarriedTransferRecord> carried_transfer_lookup(std::string_view key) override {
    const auto it = carried.find(key);
    return it == carried.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<NetworkUserTransferView> network_user_transfer_view(std::string_view key) override {
    const auto it = views.find(key);
    return it == views.end() ? std::nullopt : std::optional(it->second);
  }
  // Carries and clears like the user directory; `refuse` answers every one as refused.
  bool refuse = false;
  std::vector<std::pair<std::string, CarriedTransferRecord>> carries;
  std::vector<std::string> clears;
  // Returns true for refused and false for accepted. An accepted record goes to `carries` only,
  // not to `carried`, so a later lookup of that key finds just what the test put there.
  bool carry_local_transfer(std::string_view key, const CarriedTransferRecord& local) override {
    if (refuse) {
      return true;
    }
    carries.emplace_back(std::string(key), local);
    return false;
  }
  // An accepted clear is noted even when nothing was carried under the key; a refused one leaves
  // both `clears` and `carried` untouched.
  bool clear_carried_transfer(std::string_view key) override {
    if (refuse) {
      return true;
    }
    clears.emplace_back(key);
    carried.erase(std::string(key));
    return false;
  }
};

// A lifecycle queue of `free_slots` slots; sent events stay in `sent` and keep their
// slot, an unused permit gives its slot back.
class FakeLifecycleSink final : public SessionLifecycleSink {
public:
  // Owned jointly by the sink and its permits, so a permit that outlives the sink can still give
  // its slot back.
  struct Shared {
    std::mutex mutex;
    std::size_t free_slots = 0;
    std::vector<SessionLifecycleEvent> sent;
  };

  explicit FakeLifecycleSink(std::size_t free_slots) : shared_(std::make_shared<Shared>()) {
    shared_->free_slots = free_slots;
  }

  std::unique_ptr<LifecyclePermit> try_reserve() override {
    const std::lock_guard lock(shared_->mutex);
    // A full queue answers null at once instead of waiting.
    if (shared_->free_slots == 0) {
      return nullptr;
    }
    // The slot is taken at reservation, not at sending. With 2 slots, one permit leaves 1;
    // dropping it unused makes it 2 again, while sending through it leaves 1 until add_slots() is
    // called.
    --shared_->free_slots;
    return std::make_unique<Permit>(shared_);
  }

  [[nodiscard]] std::size_t free_slots() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->free_slots;
  }
  [[nodiscard]] std::vector<SessionLifecycleEvent> sent() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->sent;
  }
  void add_slots(std::size_t count) {
    const std::lock_guard lock(shared_->mutex);
    shared_->free_slots += count;
  }

private:
  class Permit final : public LifecyclePermit {
  public:
    explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Permit() override {
      // A sent event keeps its slot, as if nobody had drained the queue yet.
      if (!used_) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->free_slots;
      }
    }
    void send_presence(SessionPresence presence, bool logged_in) override {
      record(presence_event(std::move(presence), logged_in, 0));
    }
    void send_data_port_change(DataPortChangeRequest request) override {
      record(std::move(request));
    }
    void send_link_speed_change(LinkSpeedChangeRequest request) override {
      record(std::move(request));
    }

  private:
    void record(SessionLifecycleEvent event) {
      // Marks the slot as spent, so the destructor does not return it.
      used_ = true;
      const std::lock_guard lock(shared_->mutex);
      shared_->sent.push_back(std::move(event));
    }

    std::shared_ptr<Shared> shared_;
    bool used_ = false;
  };

  std::shared_ptr<Shared> shared_;
};

// Spreads `n` over the last four bytes, highest first, so different numbers give different ids:
// 0x01020304 ends in 01 02 03 04.
inline SessionId test_session_id(std::uint32_t n) {
  SessionId id;
  id.bytes[0] = 0xA0;
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Text that is not an address fails the test without stopping it, and a default address is
// returned.
inline IpAddress test_address(std::string_view text) {
  const std::optional<IpAddress> address = parse_ip_address(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

// Only the first byte varies, which allows 256 distinct accounts.
inline AccountRef test_account(std::uint8_t n) {
  AccountRef account{};
  account[0] = n;
  return account;
}

// How one test login looks; every field has a plain default.
struct TestLogin {
  std::string name;
  UserLevel level = UserLevel::User;
  std::optional<AccountRef> account{};
  std::string address = "198.51.100.7";
  std::uint16_t data_port = 6699;
  std::uint64_t mode_mask = 0;
  std::optional<std::string> secret{};
  AdmissionLimits limits{};
  TransferCounters counters{.observed = true};
  std::uint8_t link_speed = 0;
  std::optional<Ipv4Octets> advertised{}; // the IPv4 address announced for the session
};

// Covers only the identity part of a login; commit_request() passes the secret, address and limits
// separately.
inline SessionIdentity test_identity(const TestLogin& login) {
  SessionIdentity identity;
  identity.transfer_counters = login.counters;
  identity.level = login.level;
  identity.name = login.name;
  identity.client = "client 1.0";
  identity.data_port = login.data_port;
  identity.account = login.account;
  identity.link_speed = login.link_speed;
  identity.ipv4_address = login.advertised;
  set_mode_mask(identity, login.mode_mask);
  return identity;
}

// A registry with a manual clock, and logins that keep their close signals observed.
// Table-driven tests make one per case.
class RegistryHarness {
public:
  // Must stay declared before `registry`: members are initialized in declaration order, and the
  // registry's initializer uses the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SessionRegistry> registry =
      std::make_shared<SessionRegistry>(std::nullopt, clock);
  std::vector<CloseSignalReceiver> receivers;
  std::map<SessionHandle, CloseSignalSender> controls;
  std::uint32_t next_id = 1;

  SessionRegistry& reg() { return *registry; }

  CommitRequest commit_request(const SessionHandle& handle, const TestLogin& login) {
    auto [sender, receiver] = make_close_signal();
    // Receivers are kept in the order of the requests, including those whose commit fails later.
    receivers.push_back(std::move(receiver));
    // The sender is copied here before the request takes it by move below; in the other order the
    // map would hold a moved-from sender.
    controls.insert_or_assign(handle, sender);
    CommitRequest request;
    request.handle = handle;
    request.control = std::move(sender);
    request.identity = test_identity(login);
    request.login_secret = login.secret;
    request.address = test_address(login.address);
    request.limits = login.limits;
    return request;
  }

  // Reserves and commits `login` with an outbox of its own on `executor`; the receiving
  // end goes to `outbox`, so that a test can read what the session was sent.
  SessionHandle login_with_outbox(const TestLogin& login, boost::asio::any_io_executor executor,
                                  std::optional<BudgetedReceiver>& outbox) {
    // Uses the plain reservation only, without the further-terminal branch of try_login(), so the
    // name should not be logged in yet.
    auto handle = reg().reserve(nick_key(login.name), test_session_id(next_id++), 0);
    EXPECT_TRUE(handle.has_value());
    auto [sender, receiver] = make_session_outbox(std::move(executor), 65536);
    CommitRequest request = commit_request(*handle, login);
    request.outbox = std::move(sender);
    EXPECT_TRUE(reg().commit(std::move(request)).has_value());
    outbox.emplace(std::move(receiver));
    return *handle;
  }

  // Reserves the login's name (a further terminal when the name is taken) and commits.
  std::expected<SessionHandle, SessionRegistryError> try_login(const TestLogin& login) {
    const std::string key = nick_key(login.name);
    // The number is used up even if the reservation fails, so no two attempts share an id.
    const SessionId id = test_session_id(next_id++);
    auto handle = reg().is_name_taken(login.name) ? reg().reserve_additional_terminal(key, id, 1)
                                                  : reg().reserve(key, id, 0);
    if (!handle) {
      return std::unexpected(handle.error());
    }
    // By the time a commit fails, its close signal is already in `receivers` and `controls`.
    auto alive = reg().commit(commit_request(*handle, login));
    if (!alive) {
      return std::unexpected(alive.error());
    }
    return *handle;
  }

  // For logins that are expected to work: an error fails the test with the name and reason, and a
  // default handle is returned. Use try_login() to examine the error itself.
  SessionHandle login(const TestLogin& login) {
    auto handle = try_login(login);
    EXPECT_TRUE(handle.has_value())
        << login.name << ": " << (handle ? "" : std::string(error_debug(handle.error())));
    return handle.value_or(SessionHandle{});
  }

  // Stops before the commit, so the session has no identity, outbox or close signal from this
  // harness.
  SessionHandle reserve_only(std::string_view name) {
    auto handle = reg().reserve(nick_key(name), test_session_id(next_id++), 0);
    EXPECT_TRUE(handle.has_value());
    return handle.value_or(SessionHandle{});
  }

  std::vector<std::string> names_of(const std::vector<SessionRecipient>& recipients) {
    std::vector<std::string> names;
    for (const SessionRecipient& recipient : recipients) {
      names.push_back(recipient.identity.name);
    }
    // Sorted so that a test need not depend on recipient order. Duplicates stay: a user reached on
    // two terminals is listed twice.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// GoogleTest builds a new fixture object for each test, so each starts with its own registry and
// clock and with `next_id` at 1.
class SessionRegistryTest : public ::testing::Test, public RegistryHarness {};

} // namespace kestrum
