/*
 * Checks how stored settings become the values a running server reads, and how the cells holding
 * such values are shared. The first tests derive limits, a login policy, a packed address word and
 * a password length from edited defaults. The last two cover LockedCell, whose copies are handles
 * to one value, and its cached read, which must agree with the plain read after any store.
 */
#include "settings/live_settings_cells.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;

// The name given here is the one the login policy test expects back as server_fqdn.
OpenNapRuntimeSettings base_settings() {
  auto settings = default_open_nap_settings("cells.example");
  EXPECT_TRUE(settings.has_value());
  return settings.value_or(OpenNapRuntimeSettings{});
}

// An unset limit takes a different form in each field: browsing gets the largest 64-bit number and
// a flag, the query rate becomes 0, and the owner cap stays empty.
TEST(LiveSettingsCells, RuntimeLimitsFollowTheSearchSettings) {
  OpenNapRuntimeSettings s = base_settings();
  s.browse_max_results.reset();
  s.combined_query_rate_limit.reset();
  s.search_owner_result_cap.reset();
  // Three different numbers, so that a mix-up between the result limits would show.
  s.search_default_results = 77;
  s.remote_search_max_results = 88;
  s.remote_browse_max_results = 99;
  s.remote_search_enabled = false;
  RuntimeLimits unlimited = runtime_limits_from_settings(s);
  EXPECT_EQ(unlimited.browse_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(unlimited.browse_unlimited);
  EXPECT_EQ(unlimited.combined_query_rate_limit, 0U);
  EXPECT_EQ(unlimited.owner_result_cap, std::nullopt);
  EXPECT_EQ(unlimited.default_results, 77U);
  EXPECT_EQ(unlimited.remote_search_limit, 88U);
  EXPECT_EQ(unlimited.remote_browse_limit, 99U);
  EXPECT_FALSE(unlimited.remote_search_enabled);
  EXPECT_EQ(unlimited.fixed_limit, 256U);
  EXPECT_FALSE(unlimited.reveal);

  // Fills in the same object, so the second result differs only by the three limits that were
  // unset before.
  s.browse_max_results = 300;
  s.combined_query_rate_limit = 4;
  s.search_owner_result_cap = 12;
  const RuntimeLimits limited = runtime_limits_from_settings(s);
  EXPECT_EQ(limited.browse_limit, 300U);
  EXPECT_FALSE(limited.browse_unlimited);
  EXPECT_EQ(limited.combined_query_rate_limit, 4U);
  EXPECT_EQ(limited.owner_result_cap, 12U);
}

TEST(LiveSettingsCells, LoginPolicyCarriesTheLoginSettings) {
  OpenNapRuntimeSettings s = base_settings();
  s.unregistered_level = UserLevel::Leech;
  s.allow_unregistered = true;
  s.protocol_locale = ProtocolLocale::English;
  s.block_transfer_port = true;
  s.blocked_transfer_ports = {6699};
  s.enable_trap_port = false;
  // The ports are listed but their switch is off, so the policy must carry no list at all. The
  // blocked transfer ports above have their switch on and come through.
  s.trap_ports = {7777};
  s.login_message_sender = "Greeter";
  s.login_notice_body = "hello";
  s.login_notice_enabled = true;
  s.motd = "motd";
  s.display_name = "cells";
  s.consent.enabled = true;
  const auto policy = derive_runtime_limits(s, 9);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->revision, 9U);
  EXPECT_EQ(policy->server_fqdn, "cells.example");
  EXPECT_EQ(policy->server_label, "cells");
  EXPECT_EQ(policy->unregistered_level, UserLevel::Leech);
  EXPECT_TRUE(policy->allow_unregistered);
  EXPECT_EQ(policy->protocol_locale, ProtocolLocale::English);
  EXPECT_EQ(policy->refused_data_ports, std::vector<std::uint16_t>{6699});
  EXPECT_EQ(policy->refused_connecting_ports, std::nullopt);
  EXPECT_EQ(policy->login_message_sender, "Greeter");
  EXPECT_EQ(policy->login_notice_body, "hello");
  EXPECT_TRUE(policy->login_notice_enabled);
  EXPECT_EQ(policy->motd, "motd");
  EXPECT_EQ(policy->consent, s.consent);

  // Unregistered users may be given Leech but not Moderator, and the error replaces the whole
  // policy. Building a policy directly with Admin is refused in the same way.
  s.unregistered_level = UserLevel::Moderator;
  EXPECT_EQ(derive_runtime_limits(s, 9).error().kind, SettingsErrorKind::InvalidSettings);
  EXPECT_EQ(new_login_policy(1, true, ProtocolLocale::English, std::nullopt, UserLevel::Admin)
                .error()
                .kind,
            SettingsErrorKind::InvalidSettings);
}

// Unset and zero limits both read as "0". Sizes are whole MiB rounded down: one byte under 3 MiB
// gives "2", and the largest 64-bit byte count gives 2^44 - 1, which is 17592186044415.
TEST(LiveSettingsCells, ShareTextsOfTheConfigurationVariables) {
  struct Case {
    std::optional<std::uint64_t> ban_files;
    std::optional<std::uint64_t> ban_bytes;
    std::optional<std::uint64_t> per_user_cap;
    const char* min_share;
    const char* min_share_size;
    const char* max_share;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "0", "0", "0"},
      {0, 0, std::nullopt, "0", "0", "0"},
      {12, (std::uint64_t{3} << 20) - 1, 500, "12", "2", "500"},
      {1, std::uint64_t{3} << 20, 1, "1", "3", "1"},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       std::nullopt, "18446744073709551615", "17592186044415", "0"},
  };
  for (const auto& c : cases) {
    OpenNapRuntimeSettings s = base_settings();
    s.min_share_ban_files = c.ban_files;
    s.min_share_ban_bytes = c.ban_bytes;
    s.share_per_user_cap = c.per_user_cap;
    const auto policy = derive_runtime_limits(s, 1);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->min_share_text, c.min_share);
    EXPECT_EQ(policy->min_share_size_text, c.min_share_size);
    EXPECT_EQ(policy->max_share_text, c.max_share);
  }
}

TEST(LiveSettingsCells, PackedLocalToGlobalWordAndPasswordLength) {
  struct Case {
    bool moderator_only;
    std::optional<Ipv4Octets> address;
    std::uint64_t word;
  };
  const Case cases[] = {
      {false, std::nullopt, 0},
      {true, std::nullopt, std::uint64_t{1} << 32},
      {false, Ipv4Octets{203, 0, 113, 9}, 0xCB00'7109},
      {true, Ipv4Octets{255, 255, 255, 255}, 0x1'FFFF'FFFF},
  };
  for (const auto& c : cases) {
    OpenNapRuntimeSettings s = base_settings();
    s.local2global_moderator_only = c.moderator_only;
    s.local2global_external_address = c.address;
    EXPECT_EQ(local_to_global_word(s), c.word);
  }
  OpenNapRuntimeSettings s = base_settings();
  s.password_minimum_length = 7;
  EXPECT_EQ(live_password_minimum_length(s), 7);
  // Switching the rule off gives 0 even though 7 is still stored, so readers need no second flag.
  s.password_minimum_length_enabled = false;
  EXPECT_EQ(live_password_minimum_length(s), 0);
}

// Refuses an empty name, control characters and bytes that are not UTF-8. The bytes C2 85 are
// valid UTF-8 but encode the control character U+0085, while E3 81 82 is an ordinary letter
// outside ASCII.
TEST(LiveSettingsCells, ServerNameRuleOfThePublishedPolicy) {
  struct Case {
    std::string_view name;
    bool accepted;
  };
  const Case cases[] = {
      {"kestrum.example", true}, {"", false},          {"a\tb", false},
      {"a\x7f", false},          {"a\xc2\x85", false}, {"\xe3\x81\x82", true},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_live_server_fqdn(c.name), c.accepted) << c.name;
  }
}

TEST(LiveSettingsCells, LockedCellCopiesShareOneValue) {
  // Both handles are const and can still store, because const covers the handle and not the shared
  // value.
  const LockedCell<std::string> cell("one");
  const LockedCell<std::string> copy = cell;
  copy.store("two");
  EXPECT_EQ(cell.read(), "two");
  const auto differs = [](const std::string& a, const std::string& b) { return a != b; };
  // The predicate decides whether the new value is stored, and the result tells whether it was. An
  // equal text is therefore reported as no change.
  EXPECT_FALSE(cell.store_if("two", differs));
  EXPECT_TRUE(cell.store_if("three", differs));
  EXPECT_EQ(copy.read(), "three");
}

// The thread's copy behind read_cached must never give a value read() would not: after a
// store by any handle or thread, and for each of several cells of one type read in turn,
// a later cell at a freed cell's address included.
TEST(LiveSettingsCells, CachedReadsFollowEveryStoreOfTheirOwnCell) {
  const LockedCell<std::string> cell("one");
  const LockedCell<std::string> copy = cell;
  EXPECT_EQ(cell.read_cached(), "one");
  copy.store("two");
  EXPECT_EQ(cell.read_cached(), "two") << "a store through another handle";
  const auto differs = [](const std::string& a, const std::string& b) { return a != b; };
  // A store_if that stores nothing must leave the cached read correct too.
  EXPECT_FALSE(cell.store_if("two", differs));
  EXPECT_EQ(cell.read_cached(), "two");
  EXPECT_TRUE(copy.store_if("three", differs));
  EXPECT_EQ(cell.read_cached(), "three") << "a store_if that replaced the value";

  // Joined at once, so the store has finished before this thread reads again. This thread already
  // holds a copy of "three" and has to notice that it is out of date.
  std::thread([&] { copy.store("four"); }).join();
  EXPECT_EQ(cell.read_cached(), "four") << "a store on another thread";
  std::string seen_there;
  // A new thread has no copy yet, so its first cached read must fetch the current value.
  std::thread([&] { seen_there = cell.read_cached(); }).join();
  EXPECT_EQ(seen_there, "four") << "a thread's first cached read";

  // If the thread's copy were identified by type alone, reading two cells in turn would return one
  // cell's text for the other.
  const LockedCell<std::string> other("other");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(cell.read_cached(), "four");
    EXPECT_EQ(other.read_cached(), "other") << "cells of one type read in turn";
  }
  // The cell ends with each pass, so the next one may be built at the same address. Each text is
  // different, so a copy matched by address alone would show up as the text of the pass before.
  for (int round = 0; round < 4; ++round) {
    const std::string value = "fresh " + std::to_string(round);
    const auto fresh = std::make_optional<LockedCell<std::string>>(value);
    EXPECT_EQ(fresh->read_cached(), value) << "a cell where an ended one may have been";
  }
}

} // namespace
} // namespace kestrum
