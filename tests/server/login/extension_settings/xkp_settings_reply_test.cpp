// The extension settings query: the values each requester reads, the packing of the
// reply, and XkpSettings over a registry.

#include "login/extension_settings/xkp_settings_reply.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "login/extension_settings/xkp_settings_event.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

// The requester view takes its level as a plain number, not as the enum, so the levels used here
// are spelled out.
constexpr std::uint64_t kUserLevel = 1;
constexpr std::uint64_t kModeratorLevel = 2;

// A User connecting from a public address, not registered.
XkpSettingsView plain_user() { return XkpSettingsView{kUserLevel, false, false, false}; }

// No key list at all asks for the default list, while an empty list asks for nothing; callers must
// keep the two apart. The limits differ as well: chunk_limit steers how lines are grouped into
// frames, and max_payload is the size beyond which a frame cannot be sent.
std::vector<DecodedFrame> reply_of(const std::optional<std::vector<std::string>>& keys,
                                   const ExtensionSettingsSnapshot& settings,
                                   const XkpSettingsView& requester, std::size_t chunk_limit = 8192,
                                   std::size_t max_payload = 8192) {
  return testing::decode_frames(
      build_xkp_settings_reply(keys, settings, requester, chunk_limit, max_payload));
}

// The lines of every 9208 frame, in order.
std::vector<std::string> settings_lines_of(const std::vector<DecodedFrame>& frames) {
  std::vector<std::string> lines;
  for (const DecodedFrame& frame : frames) {
    // Skips the closing 9209 frame, whose payload is a count and not a setting line.
    if (frame.type != 9208) {
      continue;
    }
    // Splits at line feeds: "a=1\nb=2" gives "a=1" with the next start at 4, then "b=2" when no
    // further line feed is found. A payload ending in a line feed would add an empty line, so the
    // size checks of the callers would notice it.
    std::size_t start = 0;
    while (true) {
      const std::size_t end = frame.payload.find('\n', start);
      // For the last line end is npos, so the length is a huge number; substr cuts it to what is
      // left of the payload.
      lines.push_back(frame.payload.substr(start, end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  return lines;
}

TEST(XkpSettingsReply, TheDefaultListForAUser) {
  const auto frames = reply_of(std::nullopt, ExtensionSettingsSnapshot{}, plain_user());
  ASSERT_FALSE(frames.empty());
  // The last frame carries the number of lines as text, which lets a receiver tell that the reply
  // is complete.
  EXPECT_EQ(frames.back(), (DecodedFrame{9209, "43"}));
  const std::vector<std::string> lines = settings_lines_of(frames);
  // Must stop the test when it fails: the loop below indexes the table by line number, and extra
  // lines would read past its end.
  ASSERT_EQ(lines.size(), 43U);
  // The vocabulary is a wire contract: names and order never change. Without a backup
  // service the backup keys read none; without points, the points keys.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"chat.flood.enabled", "1"},
      {"chat.flood.applies", "1"},
      {"chat.flood.window_seconds", "60"},
      {"chat.flood.same_count", "10"},
      {"chat.flood.total_count", "60"},
      {"chat.flood.mute_minutes", "10"},
      {"chat.im.max_bytes", "0"},
      {"chat.msgserv.enabled", "0"},
      {"search.rate.per_minute", "0"},
      {"search.browse.max_results", "0"},
      {"transfer.request_limit.enabled", "0"},
      {"transfer.request_limit.window_minutes", "exempt"},
      {"transfer.request_limit.count", "exempt"},
      {"transfer.request_limit.block_minutes", "exempt"},
      {"transfer.request_limit.method", "exempt"},
      {"transfer.request_limit.ban_minutes", "exempt"},
      {"transfer.share.max_files", "0"},
      {"transfer.min_share.disconnect_files", "0"},
      {"transfer.min_share.disconnect_bytes", "0"},
      {"transfer.min_share.disconnect_combination", "or"},
      {"transfer.min_share.leech_files", "0"},
      {"transfer.min_share.leech_bytes", "0"},
      {"transfer.min_share.leech_combination", "or"},
      {"transfer.min_share.grace_seconds", "exempt"},
      {"points.enabled", "none"},
      {"points.initial", "none"},
      {"points.chat_credit", "none"},
      {"points.search_cost", "none"},
      {"points.requester_cost", "none"},
      {"points.sharer_reward", "none"},
      {"login.consent.required", "0"},
      {"login.consent.block_transfer", "exempt"},
      {"login.consent.block_chat", "exempt"},
      {"login.multi_login.enabled", "exempt"},
      {"login.ip.max_connections", "0"},
      {"login.reconnect_cooldown.enabled", "0"},
      {"login.reconnect_cooldown.period_seconds", "exempt"},
      {"vwb.enabled", "none"},
      {"vwb.expiry_days", "none"},
      {"vwb.server_storage.enabled", "none"},
      {"vwb.total_capacity", "none"},
      {"vwb.total_used", "none"},
      {"vwb.participants", "none"},
  };
  // Compares by position, so a key that moved fails even when its value is right. In the values,
  // "none" means the service behind the key is absent, and "exempt" means the setting exists but
  // does not bind this requester, for instance because its main switch is off.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::string(expected[i].first) + "=" + std::string(expected[i].second));
  }
}

TEST(XkpSettingsReply, ValuesByRequester) {
  using Adjust = std::function<void(ExtensionSettingsSnapshot&)>;
  // Leaves the settings as the loop prepares them: defaults with the chat flood check on.
  const Adjust same = [](ExtensionSettingsSnapshot&) {};
  const XkpSettingsView user = plain_user();
  // Differs from the plain user in level alone, so each changed value in its cases comes from the
  // level.
  const XkpSettingsView moderator{kModeratorLevel, false, false, false};
  // A level above Moderator; the browse limit does not bind it.
  const XkpSettingsView elite{4, true, false, false};
  // The first flag alone lifts the points values from "exempt" to their numbers once points are
  // on.
  const XkpSettingsView registered{kUserLevel, true, false, false};
  // The last flag alone takes the requester out of the connection limit per address.
  const XkpSettingsView local_user{kUserLevel, false, false, true};
  // With the middle flag added, the request limit and the reconnect cooldown no longer apply to an
  // ordinary level.
  const XkpSettingsView friend_user{kUserLevel, true, true, false};
  // Both fields are needed to see ban_minutes: with the limit on but the method left at its
  // default, that key still reads "exempt".
  const Adjust request_limit_ban = [](ExtensionSettingsSnapshot& s) {
    s.transfer_request_limit.enabled = true;
    s.transfer_request_limit.block_method = TransferRequestBlockMethod::Ban;
  };
  // The negative cost shows that the sign survives into the reply: the registered user reads "-2".
  const Adjust points_on = [](ExtensionSettingsSnapshot& s) {
    PointSettings points;
    points.enabled = true;
    points.initial_grant = 10;
    points.accepted_search_cost = -2;
    s.points = points;
  };
  // The backup keys have three states. Without the service they read "none"; with it present but
  // off, vwb.enabled reads "0" and the details "exempt"; with it on, the details show their
  // numbers.
  const Adjust backup_off = [](ExtensionSettingsSnapshot& s) { s.backup.service_present = true; };
  const Adjust backup_on = [](ExtensionSettingsSnapshot& s) {
    s.backup.service_present = true;
    s.backup.enabled = true;
    s.backup.total_used = 5;
  };
  struct Case {
    const char* key;
    Adjust adjust;
    XkpSettingsView requester;
    const char* value;
  };
  // Each key appears with the condition that changes its answer next to the one that does not.
  // Some rules are easy to miss: the unlimited browse switch wins over a stored maximum of 9 and
  // reads "0"; the grace period is shown only once a disconnect threshold is set, here 1 byte; and
  // a byte limit of 2^64 - 1 is capped at 2^63 - 1, the largest signed value.
  const Case cases[] = {
      {"chat.flood.applies", same, user, "1"},
      {"chat.flood.applies", same, moderator, "0"},
      {"chat.flood.window_seconds", same, user, "60"},
      {"chat.flood.window_seconds", same, moderator, "exempt"},
      {"chat.flood.mute_minutes", [](auto& s) { s.chat_flood.enabled = false; }, user, "exempt"},
      {"search.browse.max_results", [](auto& s) { s.browse_max_results = 300; }, user, "300"},
      {"search.browse.max_results", [](auto& s) { s.browse_unlimited = true; s.browse_max_results = 9; },
       user, "0"},
      {"search.browse.max_results", same, elite, "exempt"},
      {"transfer.request_limit.count", same, user, "exempt"},
      {"transfer.request_limit.count", request_limit_ban, user, "60"},
      {"transfer.request_limit.count", request_limit_ban, friend_user, "exempt"},
      {"transfer.request_limit.method", request_limit_ban, user, "ban"},
      {"transfer.request_limit.block_minutes", request_limit_ban, user, "60"},
      {"transfer.request_limit.block_minutes",
       [&](auto& s) {
         // Starts from the ban settings, then changes the duration to two days. The reply is in
         // minutes whatever the unit, so 2 * 24 * 60 gives 2880.
         request_limit_ban(s);
         s.transfer_request_limit.block_unit = TransferRequestBlockUnit::Days;
         s.transfer_request_limit.block_duration = 2;
       },
       user, "2880"},
      {"transfer.request_limit.ban_minutes", request_limit_ban, user, "60"},
      {"transfer.request_limit.ban_minutes",
       [](auto& s) { s.transfer_request_limit.enabled = true; }, user, "exempt"},
      {"transfer.share.max_files", same, user, "0"},
      {"transfer.min_share.leech_files", [](auto& s) { s.min_share_leech_files = 7; }, user, "7"},
      {"transfer.min_share.leech_files", [](auto& s) { s.min_share_leech_files = 7; }, moderator, "exempt"},
      {"transfer.min_share.leech_combination", [](auto& s) {
         // The combination is reported even while both leech thresholds are at their default of 0,
         // unlike the grace period, which needs a threshold first.
         s.min_share_leech_combination = MinShareCombination::And;
       }, user, "and"},
      {"transfer.min_share.grace_seconds", [](auto& s) { s.min_share_grace_seconds = 180; }, user,
       "exempt"},
      {"transfer.min_share.grace_seconds",
       [](auto& s) { s.min_share_grace_seconds = 180; s.min_share_disconnect_bytes = 1; }, user, "180"},
      {"points.enabled", same, user, "none"},
      {"points.initial", same, registered, "none"},
      {"points.initial", points_on, user, "exempt"},
      {"points.initial", points_on, registered, "10"},
      {"points.search_cost", points_on, registered, "-2"},
      {"login.consent.block_chat", same, user, "exempt"},
      {"login.consent.block_chat", [](auto& s) { s.consent_required = true; s.consent_block_chat = true; },
       user, "1"},
      {"login.multi_login.enabled", same, user, "exempt"},
      {"login.multi_login.enabled", same, registered, "0"},
      {"login.ip.max_connections", [](auto& s) { s.max_connections_per_ip = 3; }, user, "3"},
      {"login.ip.max_connections", [](auto& s) { s.max_connections_per_ip = 3; }, local_user, "exempt"},
      {"login.reconnect_cooldown.period_seconds", [](auto& s) { s.reconnect_cooldown_enabled = true; },
       user, "60"},
      {"login.reconnect_cooldown.period_seconds", [](auto& s) { s.reconnect_cooldown_enabled = true; },
       friend_user, "exempt"},
      {"login.reconnect_cooldown.period_seconds", same, user, "exempt"},
      {"vwb.enabled", backup_off, user, "0"},
      {"vwb.expiry_days", backup_off, user, "exempt"},
      {"vwb.expiry_days", backup_on, user, "90"},
      {"vwb.total_used", backup_off, user, "exempt"},
      {"vwb.total_used", backup_on, user, "5"},
      {"vwb.participants", same, user, "none"},
      {"chat.im.max_bytes", [](auto& s) { s.im_max_bytes = ~std::uint64_t{0}; }, user,
       "9223372036854775807"},
      {"no.such_key", same, user, "unknown"},
  };
  for (const Case& c : cases) {
    // New settings for each case, so no adjustment leaks into the next one.
    ExtensionSettingsSnapshot settings;
    // Set before the adjustment runs, because one case switches the flood check off again and must
    // have the last word.
    settings.chat_flood.enabled = true;
    c.adjust(settings);
    // Goes through the formatter, so the table holds the text a client would read, including the
    // "exempt", "none" and "unknown" answers that are not numbers.
    EXPECT_EQ(protocol::format_setting_value(xkp_setting_value(c.key, settings, c.requester)), c.value)
        << c.key;
  }
}

TEST(XkpSettingsReply, AskedKeysChunksAndUnframeableFrames) {
  const ExtensionSettingsSnapshot settings;
  // Keys as the parser keeps them: a known key and an unknown one.
  const auto asked = reply_of(std::vector<std::string>{"chat.im.max_bytes", "no.such_key"}, settings,
                              plain_user());
  // Lines are joined by a line feed with none at the end. The unknown key gets an answer of its
  // own and counts towards the 2 in the closing frame.
  EXPECT_EQ(asked, (std::vector<DecodedFrame>{{9208, "chat.im.max_bytes=0\nno.such_key=unknown"},
                                              {9209, "2"}}));
  // An empty list is answered by the count alone, without a 9208 frame, and does not fall back to
  // the default list.
  EXPECT_EQ(reply_of(std::vector<std::string>{}, settings, plain_user()),
            (std::vector<DecodedFrame>{{9209, "0"}}));
  // "a.b=unknown" and "c.d=unknown" are 11 bytes each: 23 with the line feed.
  const std::vector<std::string> three{"a.b", "c.d", "a.much_longer_key_than_twenty"};
  // With a limit of 20 the two short lines, 23 bytes together, need a frame each. The third line
  // is 37 bytes and exceeds the limit by itself, yet it is sent whole: the limit governs grouping
  // and does not split a line.
  EXPECT_EQ(reply_of(three, settings, plain_user(), 20),
            (std::vector<DecodedFrame>{{9208, "a.b=unknown"},
                                       {9208, "c.d=unknown"},
                                       {9208, "a.much_longer_key_than_twenty=unknown"},
                                       {9209, "3"}}));
  std::vector<std::string> degraded;
  // Installed only now, so that the one line expected below comes from the next call. The vector
  // is declared first because the sink writes into it until the end of the test.
  const ScopedDiagnosticSink sink([&](std::string_view line) { degraded.emplace_back(line); });
  // Now max_payload is 20 as well, so the 37-byte frame cannot be built. It is left out and
  // reported, the others still go, and the count stays 3: it counts the keys answered, not the
  // lines that arrived.
  EXPECT_EQ(reply_of(three, settings, plain_user(), 20, 20),
            (std::vector<DecodedFrame>{{9208, "a.b=unknown"}, {9208, "c.d=unknown"}, {9209, "3"}}));
  // Stops the test here if nothing was reported, since the next check reads the first element.
  ASSERT_EQ(degraded.size(), 1U);
  // The length is the 37 bytes of the dropped line. The text after "error=" is left open, so a
  // change in its wording does not break the test.
  EXPECT_TRUE(degraded[0].starts_with(
      "KESTRUM_XKP_SETTINGS_DEGRADED error_id=frame message_type=9208 length=37 error="))
      << degraded[0];
}

// Kind 87 with its content, answered over the registry.
std::vector<DecodedFrame> run_settings_event(boost::asio::io_context& io, const SessionRuntime& runtime,
                                             std::optional<SessionHandle> sender,
                                             std::optional<std::vector<std::string>> keys) {
  // The key list keeps its optional form up to the handler, so a missing list and an empty one
  // stay distinct here too.
  XkpSettingsContent content;
  content.keys = std::move(keys);
  // The same limits as the defaults of reply_of, so both ways of asking work under equal framing.
  content.chunk_limit = 8192;
  content.max_payload = 8192;
  SessionEvent event(SessionEventKind::XkpSettings, std::move(content));
  // The handler identifies the requester by this handle; the tests change nothing but it and the
  // keys between runs.
  event.session = sender;
  event.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.5"), 4000);
  const testing::EventReplyRun answer =
      testing::run_event_reply(io, std::move(event), [&](SessionEvent taken) {
        return run_xkp_settings_event(runtime, nullptr, std::move(taken));
      });
  // Holds for every run, including the one whose requester is unknown: that event is completed
  // with an answer as well.
  EXPECT_EQ(answer.completion, EventCompletion::Completed);
  // A run without a reply becomes an empty list, which the callers' comparisons then reject,
  // because even the shortest valid answer has one frame.
  return answer.frames.value_or(std::vector<DecodedFrame>{});
}

TEST(XkpSettingsEvent, TheRequesterDecidesWhatApplies) {
  RegistryHarness harness;
  boost::asio::io_context io;
  // Only the registry is attached and no settings are given, so the values expected below are the
  // defaults.
  SessionRuntime runtime;
  runtime.registry = harness.registry;
  const SessionHandle user = harness.login({.name = "ann"});
  const SessionHandle moderator = harness.login({.name = "mod", .level = UserLevel::Moderator});
  // The default list has these two the other way round. The replies below follow the order of the
  // request.
  const std::vector<std::string> keys{"chat.flood.window_seconds", "chat.flood.applies"};

  // No key list over the whole event path: the answer must be as long as the one built directly,
  // 43 lines.
  const auto defaults = run_settings_event(io, runtime, user, std::nullopt);
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults.back(), (DecodedFrame{9209, "43"}));
  EXPECT_EQ(settings_lines_of(defaults).size(), 43U);
  EXPECT_EQ(run_settings_event(io, runtime, user, keys),
            (std::vector<DecodedFrame>{{9208, "chat.flood.window_seconds=60\nchat.flood.applies=1"},
                                       {9209, "2"}}));
  // The same keys and runtime as for the user, so the difference comes only from the level the
  // registry holds for this session: the flood check does not apply, and its window reads
  // "exempt".
  EXPECT_EQ(run_settings_event(io, runtime, moderator, keys),
            (std::vector<DecodedFrame>{{9208, "chat.flood.window_seconds=exempt\nchat.flood.applies=0"},
                                       {9209, "2"}}));
  // A requester the registry does not hold gets the empty answer.
  EXPECT_EQ(run_settings_event(io, runtime, SessionHandle{}, std::nullopt),
            (std::vector<DecodedFrame>{{9209, "0"}}));
}

} // namespace
} // namespace kestrum
