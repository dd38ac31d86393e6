/*
 * Checks the rules for building and changing the runtime settings record: which input is refused,
 * how accepted text is trimmed or rewritten, and which values sit on the edge of a range. A small
 * valid core is turned into a base record by new_runtime_settings, and the setters take that
 * record by value and hand back a changed one. Most setter cases are table rows that run_cases
 * applies to a fresh base record, so no row sees the changes of another. Setters that cannot
 * refuse return the record itself and are checked directly. The login test alone passes one record
 * through several calls, because what it checks is state kept between them.
 */
#include "settings/runtime_settings_setters.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"

namespace kestrum {
namespace {

// Leaves any other member of the rule at its default, so a row states just the two values it is
// about.
ClientBlockRule block_rule(bool enabled, std::string pattern) {
  ClientBlockRule rule;
  rule.enabled = enabled;
  rule.pattern = std::move(pattern);
  return rule;
}

using SettingsErrorKind = OpenNapSettingsError::Kind;

// The address literal has to parse: the result is unwrapped here with no check of its own.
ListenerEndpoint endpoint(const char* address, std::uint16_t port) {
  return {parse_ip_address(address).value(), port};
}

// Each value set here is within its range, so when a case edits one field and is refused, that
// field is the reason. A change to these numbers can shift other tests: the payload of 8192, for
// example, is what leaves room for the names they use.
RuntimeSettingsCore core(ProtocolLocale locale = ProtocolLocale::Japanese) {
  RuntimeSettingsCore c;
  c.listeners.endpoints = {endpoint("0.0.0.0", 8888)};
  c.max_sessions = 100;
  c.max_payload = 8192;
  c.login_timeout = SettingsDuration::from_millis(30'000);
  c.server_fqdn = "nap.example";
  c.protocol_locale = locale;
  return c;
}

// Builds the record anew on each call, since setters consume the one they are given. It unwraps
// the result directly and so relies on core() staying valid.
OpenNapRuntimeSettings base() {
  return new_runtime_settings(core()).value();
}

// A setter applied to the base record: its result, or the error kind.
using Setter = std::function<RuntimeSettingsResult(OpenNapRuntimeSettings)>;

// One row of a setter table. A row written with {} in the last place gets an empty std::function,
// which run_cases reads as "must be refused"; a row that should succeed therefore needs a check,
// even a small one.
struct SetterCase {
  const char* name;
  Setter setter;
  // Checks the changed record; empty when the setter must refuse with InvalidSettings.
  std::function<void(const OpenNapRuntimeSettings&)> check;
};

// An ASSERT that fails in here returns from this function only: the remaining rows of the table
// are skipped, while the calling test carries on after run_cases. The row name is in the message,
// as the line number is the same for all rows.
void run_cases(const std::vector<SetterCase>& cases) {
  for (const SetterCase& c : cases) {
    const RuntimeSettingsResult result = c.setter(base());
    if (!c.check) {
      // Has to be an ASSERT, not an EXPECT: the next line reads error(), which is meaningful only
      // when there is no value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, SettingsErrorKind::InvalidSettings) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << error_debug(result.error());
      c.check(*result);
    }
  }
}

// The result names the first test that fails, so the order is part of the contract. A name with
// both a quote and an emoji gives Quote; were the CP932 test run earlier, it would give NotCp932.
TEST(RuntimeSettingsSetters, ServerNameCheckRunsItsTestsInOrder) {
  struct Case {
    std::string name;
    std::uint64_t max_payload;
    ServerNameCheck expected;
  };
  // The last test covers size in two ways. A name of 100 bytes cannot fit a payload limit of 100,
  // as the frame carries more than the name. A limit of 65536 is reported as FramesTooLarge even
  // for a short name, while 65535 is accepted, so the limit itself has an upper bound. The two
  // bytes C2 85 are one control character in UTF-8, which shows that the control test looks at
  // characters beyond ASCII.
  const Case cases[] = {
      {"", 8192, ServerNameCheck::Empty},
      {"nap\texample", 8192, ServerNameCheck::ControlCharacter},
      {"nap\xC2\x85", 8192, ServerNameCheck::ControlCharacter}, // U+0085
      {"nap\x7F", 8192, ServerNameCheck::ControlCharacter},
      {"\"nap\xF0\x9F\x98\x80", 8192, ServerNameCheck::Quote}, // the quote is tested first
      {"nap\xF0\x9F\x98\x80", 8192, ServerNameCheck::NotCp932},
      {std::string(100, 'n'), 100, ServerNameCheck::FramesTooLarge},
      {"nap.example", 65536, ServerNameCheck::FramesTooLarge},
      {"nap.example", 65535, ServerNameCheck::Accepted},
      {"招待サーバ", 64, ServerNameCheck::Accepted},
      {" spaced ", 8192, ServerNameCheck::Accepted}, // untrimmed as given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_server_name(c.name, c.max_payload), c.expected) << c.name;
  }
}

// First breaks one rule at a time in an otherwise valid core, then checks what an accepted core is
// filled up with: names, phrases and labels that the core does not carry itself.
TEST(RuntimeSettingsSetters, BaseRecordRulesAndValues) {
  struct Case {
    const char* name;
    std::function<void(RuntimeSettingsCore&)> edit;
  };
  const Case refused[] = {
      {"payload 0", [](RuntimeSettingsCore& c) { c.max_payload = 0; }},
      {"payload 65536", [](RuntimeSettingsCore& c) { c.max_payload = 65536; }},
      {"sessions 0", [](RuntimeSettingsCore& c) { c.max_sessions = 0; }},
      {"sessions 65536", [](RuntimeSettingsCore& c) { c.max_sessions = 65536; }},
      {"zero timeout", [](RuntimeSettingsCore& c) { c.login_timeout = {}; }},
      {"name with LF", [](RuntimeSettingsCore& c) { c.server_fqdn = "nap\nexample"; }},
      {"name too long for the payload",
       [](RuntimeSettingsCore& c) {
         // Both fields have to change to reach this rule. The 46 bytes of the name alone would fit
         // in 50, so the refusal shows that the bytes around the name in a frame are counted too.
         c.max_payload = 50;
         c.server_fqdn = std::string(46, 'n');
       }},
      {"level Moderator",
       [](RuntimeSettingsCore& c) { c.unregistered_level = UserLevel::Moderator; }},
  };
  for (const Case& c : refused) {
    // A new copy for each row; otherwise the payload of 0 from the first row would make all later
    // rows fail for the wrong reason.
    RuntimeSettingsCore input = core();
    c.edit(input);
    const auto built = new_runtime_settings(input);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind, SettingsErrorKind::InvalidSettings) << c.name;
  }

  // A stored name is only held to the frame test: a quote passes here.
  RuntimeSettingsCore quoted = core();
  quoted.server_fqdn = "nap\"example";
  // The core's password field is taken as a stored hash and kept as it is. This text is no
  // complete Argon2 hash and still passes, so its form is not checked when the record is built.
  quoted.common_password = "$argon2id$stored";
  // Leech is accepted where Moderator is refused above: unregistered users may get a low level but
  // not a staff one.
  quoted.unregistered_level = UserLevel::Leech;
  const auto built = new_runtime_settings(quoted);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->server_fqdn, "nap\"example");
  EXPECT_EQ(built->retained_common_password_hash, "$argon2id$stored");
  EXPECT_EQ(built->unregistered_level, UserLevel::Leech);
  EXPECT_EQ(built->console_username, "Admin");
  EXPECT_EQ(built->login_message_sender, "LoginIMBot");
  // This default depends on the locale: the Japanese core gets a word, the English one further
  // down gets an empty command. The consent phrases follow the locale in the same way.
  EXPECT_EQ(built->force_invite_command, "招待");
  EXPECT_EQ(built->consent, default_consent_settings(ProtocolLanguage::Japanese));
  EXPECT_EQ(built->role_display_names,
            RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels));
  EXPECT_EQ(built->update_check_endpoint, ""); // none built in: no check

  const auto english = new_runtime_settings(core(ProtocolLocale::English));
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->force_invite_command, "");
  EXPECT_EQ(english->consent.accept_phrase, "I agree");
}

// Two records are made from the same server name, so that any difference between them must come
// from the function itself. The console name is the value that has to differ.
TEST(RuntimeSettingsSetters, DefaultSettingsOfANewInstallation) {
  const auto first = default_open_nap_settings("nap.example");
  const auto second = default_open_nap_settings("nap.example");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->endpoints, std::vector<ListenerEndpoint>{endpoint("0.0.0.0", 8888)});
  EXPECT_TRUE(first->extra_endpoints.empty());
  EXPECT_EQ(first->max_sessions, 1000U);
  EXPECT_EQ(first->max_payload, 65535U);
  EXPECT_EQ(first->login_timeout, (SettingsDuration{60, 0}));
  EXPECT_EQ(first->protocol_locale, ProtocolLocale::Japanese);
  EXPECT_FALSE(first->allow_unregistered);
  EXPECT_EQ(first->unregistered_level, UserLevel::User);
  EXPECT_EQ(first->common_password, std::nullopt);
  // The length is fixed at 8 characters of "Console-" plus 8 hex digits. The hex check below
  // depends on it: for a bare "Console-" the search from index 8 would find nothing and pass.
  ASSERT_EQ(first->console_username.size(), 16U);
  EXPECT_EQ(first->console_username.substr(0, 8), "Console-");
  EXPECT_EQ(first->console_username.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  // Equal names would point to a fixed suffix, and each new installation would then share one
  // console name.
  EXPECT_NE(first->console_username, second->console_username);

  // There is no fallback for an empty server name: the defaults cannot be built without a real
  // one.
  EXPECT_FALSE(default_open_nap_settings("").has_value());
}

// The lists of endpoints, the session count and the login timeout go in together through one
// setter, so a single bad value refuses the whole change.
TEST(RuntimeSettingsSetters, ListenerPorts) {
  // Makes a setter for one row. The arguments are captured by value because the returned function
  // runs later, inside run_cases, when the parameters of this lambda are gone. The extra endpoint
  // is the same in all rows and differs from the main ones, so the accepted row can tell the two
  // lists apart.
  const auto ports = [](std::vector<ListenerEndpoint> endpoints, std::uint64_t sessions,
                        SettingsDuration timeout = SettingsDuration{1, 0}) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      return apply_listener_ports(std::move(s), ListenerPlan{endpoints, {endpoint("::", 7)}},
                                  sessions, timeout);
    };
  };
  const std::vector<ListenerEndpoint> two{endpoint("0.0.0.0", 8888), endpoint("::", 8888)};
  run_cases({
      {"sessions 0", ports(two, 0), {}},
      {"sessions 65536", ports(two, 65536), {}},
      {"zero timeout", ports(two, 10, SettingsDuration{}), {}},
      {"no endpoint", ports({}, 10), {}},
      {"port 0", ports({endpoint("0.0.0.0", 0)}, 10), {}},
      {"an endpoint twice", ports({endpoint("0.0.0.0", 8888), endpoint("0.0.0.0", 8888)}, 10),
       {}},
      {"sessions 65535 on both families", ports(two, 65535, SettingsDuration{0, 1}),
       [&](const OpenNapRuntimeSettings& s) {
         // This check holds "two" by reference, which is fine since run_cases calls it before the
         // test body ends. The row sits on two edges: 65535 sessions is the highest count
         // accepted, and a timeout of {0, 1} is just above the refused zero.
         EXPECT_EQ(s.endpoints, two);
         EXPECT_EQ(s.extra_endpoints, std::vector<ListenerEndpoint>{endpoint("::", 7)});
         EXPECT_EQ(s.max_sessions, 65535U);
         EXPECT_EQ(s.login_timeout, (SettingsDuration{0, 1}));
       }},
  });
}

// Each text setter has its own way with unsuitable input: some refuse it, some rewrite it and some
// store an empty string. The rows pin down which does what, as callers show a refusal to the user
// but get no sign of a rewrite.
TEST(RuntimeSettingsSetters, NamesAndTexts) {
  // The setter trims before it checks, unlike check_server_name, which takes " spaced " as given.
  // Three spaces therefore become an empty name and are refused, while a tab inside the name
  // survives the trim and is refused as a control character.
  const auto fqdn = [](std::string name) -> Setter {
    return [=](OpenNapRuntimeSettings s) { return apply_server_fqdn(std::move(s), name); };
  };
  // Outer spaces are trimmed and an inner one becomes an underscore: " my server " is stored as
  // "my_server". Unlike the server name, a display name may end up empty.
  const auto display = [](std::string name) -> Setter {
    return [=](OpenNapRuntimeSettings s) { return apply_display_name(std::move(s), name); };
  };
  // The setter takes no mode argument; it reads allow_two_byte_username from the record. The flag
  // must be set before the call, or the Japanese name would be judged by the ASCII rule.
  const auto console = [](std::string name, bool two_byte) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      s.allow_two_byte_username = two_byte;
      return apply_console_username(std::move(s), name);
    };
  };
  const auto update = [](std::string endpoint) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      return apply_update_check_settings(std::move(s), false, endpoint);
    };
  };
  run_cases({
      {"fqdn trimmed", fqdn("  nap.example \t"),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.server_fqdn, "nap.example"); }},
      {"fqdn with a quote", fqdn("nap\"example"), {}},
      {"fqdn with a tab inside", fqdn("nap\texample"), {}},
      {"fqdn outside CP932", fqdn("nap\xF0\x9F\x98\x80"), {}},
      {"fqdn of spaces", fqdn("   "), {}},
      {"display name with a space", display(" my server "),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.display_name, "my_server"); }},
      {"display name of spaces", display("   "),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.display_name, ""); }},
      {"display name of 253 characters", display(std::string(253, 'd')),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.display_name.size(), 253U); }},
      {"display name of 254 characters", display(std::string(254, 'd')), {}},
      {"display name with a quote", display("a\"b"), {}},
      {"ASCII console name", console("Op_1", false),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.console_username, "Op_1"); }},
      {"Japanese console name in ASCII mode", console("管理者", false), {}},
      {"Japanese console name in two-byte mode", console("管理者", true),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.console_username, "管理者"); }},
      {"update endpoint of spaces", update("   "),
       [](const OpenNapRuntimeSettings& s) {
         // An empty endpoint is a valid setting and means no update check, so spaces alone are
         // stored as "" and not refused.
         EXPECT_EQ(s.update_check_endpoint, "");
         EXPECT_FALSE(s.update_check_enabled);
       }},
      {"the placeholder older data roots hold", update("https://example.com/api/v1/check"),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.update_check_endpoint, ""); }},
      {"update endpoint https:// alone", update(" https:// "),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.update_check_endpoint, "https://"); }},
      {"update endpoint http", update("http://updates.example/api/v1/check"), {}},
      {"update endpoint in capitals", update("HTTPS://updates.example/api/v1/check"), {}},
      {"login notice sender", [](OpenNapRuntimeSettings s) {
         // A space in a sender name is refused here, whereas the display name turns it into an
         // underscore.
         return apply_login_notice(std::move(s), true, "Bad Sender", "hi");
       }, {}},
      {"announcement interval 0", [](OpenNapRuntimeSettings s) {
         // Interval and delivery count both start at 1. Each of these two rows sets one of them to
         // 0 and leaves the other at 1, so the refusal belongs to the zero.
         return apply_announcement_settings(std::move(s), true, 0, 1, "Announcement", "x");
       }, {}},
      {"announcement deliveries 0", [](OpenNapRuntimeSettings s) {
         return apply_announcement_settings(std::move(s), true, 1, 0, "Announcement", "x");
       }, {}},
      {"announcement", [](OpenNapRuntimeSettings s) {
         // The numbers 2 and 3 differ on purpose of the check: interval and deliveries stand side
         // by side in the argument list, and equal values would hide a swap.
         return apply_announcement_settings(std::move(s), true, 2, 3, "News", "body");
       }, [](const OpenNapRuntimeSettings& s) {
         EXPECT_TRUE(s.announcement_enabled);
         EXPECT_EQ(s.announcement_interval_days, 2);
         EXPECT_EQ(s.announcement_max_deliveries, 3U);
         EXPECT_EQ(s.announcement_sender, "News");
         EXPECT_EQ(s.announcement_body, "body");
       }},
  });

  // This setter returns a plain record and cannot refuse. A name it cannot use is stored as an
  // empty string, so each row pairs the input with what ends up in the record: 64 characters are
  // kept, 65 give "", and an inner space or Japanese text gives "" as well.
  struct Language {
    std::string given;
    std::string stored;
  };
  const Language languages[] = {{" pt-BR_x ", "pt-BR_x"},
                                {std::string(64, 'l'), std::string(64, 'l')},
                                {std::string(65, 'l'), ""},
                                {"pt BR", ""},
                                {"日本語", ""},
                                {"", ""}};
  for (const Language& l : languages) {
    EXPECT_EQ(apply_protocol_language_name(base(), l.given).protocol_language_name, l.stored)
        << l.given;
  }
}

// The text is trimmed and then has to be one word of at most 32 characters that neither starts
// with > or ~ nor equals a reserved command. Capitals do not get round the reserved list, and only
// the whole word counts: "kick" is refused, "kicker" is not. Empty text is accepted and stored as
// such.
TEST(RuntimeSettingsSetters, ForceInviteCommand) {
  const auto command = [](std::string text) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      return apply_force_invite_command(std::move(s), text);
    };
  };
  // Makes the check for an accepted row, with the expected text captured by value so that it
  // outlives this call.
  const auto stored = [](std::string expected) {
    return [=](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.force_invite_command, expected); };
  };
  run_cases({
      {"kick", command("kick"), {}},
      {"Point in capitals", command("POINT"), {}},
      {"leading >", command(">go"), {}},
      {"leading ~", command("~go"), {}},
      {"two words", command("go now"), {}},
      {"ideographic space inside", command("go\xE3\x80\x80now"), {}},
      {"33 characters", command(std::string(33, 'c')), {}},
      {"32 characters", command(std::string(32, 'c')), stored(std::string(32, 'c'))},
      {"Japanese word", command(" 招待 "), stored("招待")},
      {"empty", command("  "), stored("")},
      {"a word that only contains a command", command("kicker"), stored("kicker")},
  });
  // Asks the word list directly, in lower case. The setter rows above try only "kick" and "POINT",
  // so this covers more of the list without a row for each word.
  for (const std::string_view word : {"raw", "lf", "banclear", "usermode", "version", "point"}) {
    EXPECT_TRUE(is_reserved_force_invite_word(word)) << word;
  }
}

// For lists, one bad entry refuses the whole change; for counts, zero is refused even while the
// feature is switched off.
TEST(RuntimeSettingsSetters, RuleListsAndCounts) {
  // Channel names are compared exactly: "#a" twice is refused, "#a" and "#A" are kept as two
  // rules. A rule also needs at least one level and may not list a level twice.
  const auto force_enter = [](std::vector<ForceEnterRule> rules) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      ForceEnterSettings settings;
      settings.enabled = true;
      settings.rules = rules;
      return apply_force_enter_rules(std::move(s), settings);
    };
  };
  using L = ForceEnterLevel;
  // Passes false for the enabled flag in each row, so the refused zeros show that the numbers are
  // checked even when flood control is off.
  const auto flood = [](std::uint32_t window, std::uint32_t same, std::uint32_t total,
                        std::uint32_t mute) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      return apply_chat_flood_settings(std::move(s), false, window, same, total, mute);
    };
  };
  // Leaves the enabled flag at its default. An interval of 0 and a relative directory are refused
  // all the same.
  const auto backup = [](std::uint32_t hours, std::string directory) -> Setter {
    return [=](OpenNapRuntimeSettings s) {
      VwbBackupSettings settings;
      settings.snapshot_interval_hours = hours;
      settings.snapshot_directory = directory;
      return apply_vwb_backup_settings(std::move(s), settings);
    };
  };
  run_cases({
      {"same channel twice", force_enter({{"#a", {L::User}}, {"#a", {L::Leech}}}), {}},
      {"a rule without levels", force_enter({{"#a", {}}}), {}},
      {"user listed twice", force_enter({{"#a", {L::User, L::User}}}), {}},
      {"channel names differing in case", force_enter({{"#a", {L::User}}, {"#A", {L::User}}}),
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.force_enter.rules.size(), 2U); }},
      {"empty pattern",
       [](OpenNapRuntimeSettings s) {
         // The {} is a rule with an empty pattern. It stands behind a good rule to show that the
         // check goes past the first entry.
         return apply_client_block_rules(std::move(s), {block_rule(true, "x"), {}});
       },
       {}},
      {"a client block rule",
       [](OpenNapRuntimeSettings s) {
         // A disabled rule is still stored, so it can be switched on later without typing it
         // again.
         return apply_client_block_rules(std::move(s), {block_rule(false, "x")});
       },
       [](const OpenNapRuntimeSettings& s) { EXPECT_EQ(s.client_block_rules.size(), 1U); }},
      {"flood window 0", flood(0, 1, 1, 1), {}},
      {"flood same count 0", flood(1, 0, 1, 1), {}},
      {"flood total count 0", flood(1, 1, 0, 1), {}},
      {"flood mute 0", flood(1, 1, 1, 0), {}},
      {"flood", flood(1, 2, 3, 4),
       [](const OpenNapRuntimeSettings& s) {
         // The row passes 1, 2, 3 and 4, so window and mute time cannot be mixed up unnoticed.
         EXPECT_FALSE(s.chat_flood_enabled);
         EXPECT_EQ(s.chat_flood_window_seconds, 1U);
         EXPECT_EQ(s.chat_flood_mute_minutes, 4U);
       }},
      {"backup interval 0", backup(0, ""), {}},
      {"backup relative directory", backup(24, "backup"), {}},
      {"backup", backup(12, "/var/backup"),
       [](const OpenNapRuntimeSettings& s) {
         EXPECT_EQ(s.side.vwb_backup.snapshot_interval_hours, 12U);
       }},
  });
  // These two setters return the record itself, having nothing to refuse. The message of the day
  // keeps its line breaks, unlike the one-line texts tested above.
  const OpenNapRuntimeSettings joined = apply_keyword_autojoin(base(), false, "kw_");
  EXPECT_FALSE(joined.keyword_file_autojoin_enabled);
  EXPECT_EQ(joined.keyword_file_autojoin_prefix, "kw_");
  EXPECT_EQ(apply_motd(base(), "line 1\nline 2").motd, "line 1\nline 2");
}

// Follows one record through on, off and on again. The active hash, common_password, comes and
// goes; retained_common_password_hash keeps the last one for the next switch on.
TEST(RuntimeSettingsSetters, LoginSettingsKeepTheLastPasswordForSwitchingBackOn) {
  // Switching on without a password ever set.
  const auto never_set = apply_login_settings(base(), true, UserLevel::User, true, std::nullopt);
  // With no new password given and none retained in the base record, there is nothing to switch
  // on.
  ASSERT_FALSE(never_set.has_value());
  EXPECT_EQ(never_set.error().kind, SettingsErrorKind::InvalidSettings);

  struct Refused {
    const char* name;
    UserLevel level;
    std::string password;
  };
  const Refused refused[] = {
      {"level Moderator", UserLevel::Moderator, ""},
      {"1025 bytes", UserLevel::User, std::string(1025, 'p')},
      {"a tab", UserLevel::User, "pass\tword"},
      {"DEL", UserLevel::User, "pass\x7F"},
  };
  for (const Refused& r : refused) {
    const auto result = apply_login_settings(base(), true, r.level, true, r.password);
    ASSERT_FALSE(result.has_value()) << r.name;
    EXPECT_EQ(result.error().kind, SettingsErrorKind::InvalidSettings) << r.name;
  }

  // The password is stored as a hash, so the test verifies it and does not compare texts. The same
  // hash goes into the active and the retained field.
  auto on = apply_login_settings(base(), true, UserLevel::Leech, true, "entrance");
  ASSERT_TRUE(on.has_value());
  ASSERT_TRUE(on->common_password.has_value());
  EXPECT_TRUE(password_hash_has_current_params(*on->common_password));
  EXPECT_EQ(verify_password_hash(*on->common_password, "entrance"), true);
  EXPECT_EQ(on->retained_common_password_hash, on->common_password);
  EXPECT_TRUE(on->allow_unregistered);
  EXPECT_EQ(on->unregistered_level, UserLevel::Leech);

  // Copied before the next line moves the record away; the later steps compare against this text.
  const std::string hash = *on->common_password;
  // The empty password given while switching off does not replace or clear the retained hash.
  auto off = apply_login_settings(std::move(*on), false, UserLevel::User, false, "");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->common_password, std::nullopt);
  EXPECT_EQ(off->retained_common_password_hash, hash);
  EXPECT_FALSE(off->allow_unregistered);

  // No password is given this time, so the retained hash becomes active again with exactly the
  // same text.
  auto again = apply_login_settings(std::move(*off), false, UserLevel::User, true, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->common_password, hash);
}

} // namespace
} // namespace kestrum
