// Sharing, searching and browsing against the real `serve` on loopback, with CP932
// clients: one user publishes and withdraws files, another finds them (201 lines, then
// one 202; also by the other width of a katakana word) and browses them (212 lines, then
// 213); a search without a FILENAME CONTAINS gets text 270 and 202; a Leech gets the end
// frames alone; past the search limit a search gets its end alone while browses go on.
// UTF-8 clients (extension hello with 9290) publish, search and browse in UTF-8 next to
// CP932 ones, ask for their share figures and attach content roots, which are challenged,
// shown to searchers that asked for roots, and removed when not held. A queue-limit
// notice carries the size of the file as its sharer shares it. Whois counts the files of
// a user logged in twice once each. A share past a limit is told once per limit. A user
// who still owes the login consent finds nothing, by words or by root, until the answer.

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// "アニメ" in CP932, full width and half width.
const std::string kAnimeFull = "\x83\x41\x83\x6a\x83\x81";
const std::string kAnimeHalf = "\xb1\xc6\xd2";

class OpenNapShareEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-shares", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             registered_account_sql("00000000000000000000000000000a11", "leechy", 0) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             // The tests search again while the publisher's spool waits to write.
             repeated_searches_sql();
    });
  }

  // Logs `nick` in with a data port that answers the server's probe.
  void log_in(Client& client, const std::string& nick, const std::string& password = "anything") {
    log_in_for_greeting(client, nick, password, 4, data_ports_.open());
  }

  // The same after an extension hello offering `codes` (9290: the session speaks UTF-8).
  void log_in_negotiated(Client& client, const std::string& nick, const std::string& codes) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 " + codes));
    ASSERT_EQ(client.frames(1, 20s), (std::vector<Frame>{{9201, "1 " + codes}}));
    log_in(client, nick);
  }

  LoopbackDataPorts data_ports_;
};

TEST_F(OpenNapShareEndToEnd, PublishedFilesAreFoundAndBrowsedUntilWithdrawn) {
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  // Both sit in a channel before anything is shared.
  for (Client* member : {&alice, &bob}) {
    member->send(frame_bytes(400, "#sharers"));
    ASSERT_FALSE(member->drain().empty());
  }
  (void)alice.until_quiet();

  // One read: two files, one withdrawn again, and a generic file in a directory batch's
  // company.
  alice.send(frame_bytes(100, "\"C:\\music\\song one.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                              "128 44100 300") +
             frame_bytes(100, "\"C:\\music\\song gone.mp3\" 0123456789abcdef0123456789abcdef 1000 "
                              "128 44100 10") +
             frame_bytes(870, "\"C:\\music\\\" \"song three.mp3\" 0123456789abcdef0123456789abcdef "
                              "2000 192 48000 200") +
             frame_bytes(10300, "\"C:\\docs\\" + kAnimeFull + " guide.txt\" 4096 "
                                "0123456789abcdef0123456789abcdef text") +
             frame_bytes(102, "C:\\music\\song gone.mp3"));
  // A submission has no answer.
  EXPECT_TRUE(alice.until_quiet().empty());

  const std::vector<Frame> found =
      search_until(bob, "FILENAME CONTAINS \"song\" MAX_RESULTS 100", 2);
  const std::vector<std::string> lines = payloads_of(found, 201);
  ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(found);
  EXPECT_EQ(payloads_of(found, 202), std::vector<std::string>{""});
  EXPECT_EQ(found.back().type, 202);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" alice "), std::string::npos) << line;
    EXPECT_EQ(line.find("song gone"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[0].rfind("\"C:\\music\\song", 0), 0U) << lines[0];

  // The half-width form of the word finds the full-width name of the text file (a search
  // names its media type to reach files that are not MP3), in the requester's CP932.
  bob.send(frame_bytes(200, "FILENAME CONTAINS \"" + kAnimeHalf + "\" TYPE text"));
  const std::vector<Frame> kana = frames_until(bob, 202);
  ASSERT_EQ(payloads_of(kana, 201).size(), 1U) << ::testing::PrintToString(kana);
  EXPECT_NE(payloads_of(kana, 201)[0].find(kAnimeFull + " guide.txt"), std::string::npos);

  // The browse lists the three files, then 213 with the address 0 for a User.
  bob.send(frame_bytes(211, "alice"));
  const std::vector<Frame> browsed = frames_until(bob, 213);
  const std::vector<std::string> files = payloads_of(browsed, 212);
  EXPECT_EQ(files.size(), 3U) << ::testing::PrintToString(browsed);
  for (const std::string& file : files) {
    EXPECT_EQ(file.rfind("alice \"", 0), 0U) << file;
  }
  EXPECT_EQ(browsed.back(), (Frame{213, "alice 0"}));

  // The channel's member list counts the files shared since the join.
  bob.send(frame_bytes(830, "#sharers"));
  EXPECT_EQ(frames_until(bob, 830), (std::vector<Frame>{{825, "#sharers alice 3 3"},
                                                 {825, "#sharers bob 0 3"},
                                                 {830, ""}}));

  // An offline user: text 206 as 404, then 213 echoing the nick.
  bob.send(frame_bytes(211, "nobody"));
  const std::vector<Frame> offline = frames_until(bob, 213);
  ASSERT_EQ(offline.size(), 2U) << ::testing::PrintToString(offline);
  EXPECT_EQ(offline[0], (Frame{404, "browse failed: no such user"}));
  EXPECT_EQ(offline[1], (Frame{213, "nobody"}));

  // No FILENAME CONTAINS: text 270, then 202.
  bob.send(frame_bytes(200, "MAX_RESULTS 10 BITRATE \"at least\" \"128\""));
  const std::vector<Frame> refused = frames_until(bob, 202);
  ASSERT_EQ(refused.size(), 2U) << ::testing::PrintToString(refused);
  EXPECT_EQ(refused[0], (Frame{404, "search failed: request contained no valid words"}));
  EXPECT_EQ(refused[1], (Frame{202, ""}));

  // Withdrawing everything empties the results once written.
  alice.send(frame_bytes(110, ""));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<Frame> after;
  do {
    std::this_thread::sleep_for(2s);
    bob.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
    after = frames_until(bob, 202);
  } while (!payloads_of(after, 201).empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after, (std::vector<Frame>{{202, ""}}));
}

TEST_F(OpenNapShareEndToEnd, Utf8ClientsPublishSearchBrowseAndAttachRoots) {
  // "アニメ" in UTF-8, full and half width; "한국", which CP932 cannot hold.
  const std::string anime_full = "\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1";
  const std::string anime_half = "\xef\xbd\xb1\xef\xbe\x86\xef\xbe\x92";
  const std::string hangul = "\xed\x95\x9c\xea\xb5\xad";
  const std::string root_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  Client alice(port_);
  Client carol(port_);
  Client bob(port_);
  log_in_negotiated(alice, "alice", "9203 9240 9274 9290");
  log_in_negotiated(carol, "carol", "9203 9274 9290");
  log_in(bob, "bob"); // CP932
  for (Client* member : {&alice, &carol, &bob}) {
    member->send(frame_bytes(400, "#sharers"));
    ASSERT_FALSE(member->drain().empty());
  }
  (void)alice.until_quiet();
  (void)carol.until_quiet();

  alice.send(frame_bytes(100, "\"C:\\" + anime_full + "\\tune " + hangul + ".mp3\" "
                              "0123456789abcdef0123456789abcdef 1000 128 44100 300") +
             frame_bytes(100, "\"C:\\" + anime_full + "\\tune plain.mp3\" "
                              "0123456789abcdef0123456789abcdef 2000 128 44100 300"));
  // Share done: the spool writes at once and the two figures come back.
  alice.send(frame_bytes(9240, ""));
  EXPECT_EQ(frames_until(alice, 9241), (std::vector<Frame>{{9241, "2 3000"}}));

  // The UTF-8 searcher sees both names in UTF-8; the CP932 one only the name CP932 holds,
  // in CP932 ("アニメ" is "\x83\x41\x83\x6a\x83\x81" there).
  const std::vector<Frame> wide = search_until(carol, "FILENAME CONTAINS \"tune\"", 2);
  const std::vector<std::string> wide_lines = payloads_of(wide, 201);
  ASSERT_EQ(wide_lines.size(), 2U) << ::testing::PrintToString(wide);
  EXPECT_NE(wide_lines[0].find("\"C:\\" + anime_full + "\\tune "), std::string::npos) << wide_lines[0];
  const std::vector<Frame> narrow = search_until(bob, "FILENAME CONTAINS \"tune\"", 1);
  EXPECT_EQ(payloads_of(narrow, 201).size(), 1U) << ::testing::PrintToString(narrow);
  for (const std::string& line : payloads_of(narrow, 201)) {
    EXPECT_EQ(line.rfind("\"C:\\" + kAnimeFull + "\\tune plain.mp3\"", 0), 0U) << line;
  }
  // The half-width word, sent in UTF-8, finds the full-width directory name.
  carol.send(frame_bytes(200, "FILENAME CONTAINS \"" + anime_half + "\""));
  EXPECT_EQ(payloads_of(frames_until(carol, 202), 201).size(), 2U);

  // A UTF-8 browse lists both files in UTF-8.
  carol.send(frame_bytes(211, "alice"));
  const std::vector<Frame> browsed = frames_until(carol, 213);
  EXPECT_EQ(payloads_of(browsed, 212).size(), 2U) << ::testing::PrintToString(browsed);
  EXPECT_EQ(browsed.back(), (Frame{213, "alice 0"}));

  // A root attached to the first file (the second entry's size is wrong: reject 3), then
  // found by its root from another session.
  alice.send(frame_bytes(9274, "attach \"C:\\" + anime_full + "\\tune " + hangul + ".mp3\" 1000 " +
                                   root_hex + " \"C:\\" + anime_full + "\\tune plain.mp3\" 5 " + root_hex));
  EXPECT_EQ(frames_until(alice, 9275),
            (std::vector<Frame>{{9275, "reject 3 \"C:\\" + anime_full + "\\tune plain.mp3\""}}));
  // The accepted root is challenged at once: a 1000-byte file has one piece.
  EXPECT_EQ(frames_until(alice, 9276), (std::vector<Frame>{{9276, root_hex + " 0"}}));
  carol.send(frame_bytes(9274, "find " + root_hex));
  const std::vector<Frame> holders = frames_until(carol, 9275);
  std::vector<Frame> lines = holders;
  while (lines.back().payload.rfind("end ", 0) != 0) {
    const std::vector<Frame> more = frames_until(carol, 9275);
    ASSERT_FALSE(more.empty());
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(lines.back(), (Frame{9275, "end " + root_hex + " 1"})) << ::testing::PrintToString(lines);
  // A request that does not parse is answered with reject 1, and so is a find whose root
  // is written in upper case: a root has one text form, the one its "end" line names.
  alice.send(frame_bytes(9274, "attach"));
  EXPECT_EQ(frames_until(alice, 9275), (std::vector<Frame>{{9275, "reject 1"}}));
  std::string upper_root = root_hex;
  for (char& digit : upper_root) {
    digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
  }
  carol.send(frame_bytes(9274, "find " + upper_root));
  EXPECT_EQ(frames_until(carol, 9275), (std::vector<Frame>{{9275, "reject 1"}}));
}

TEST_F(OpenNapShareEndToEnd, AttachedRootsAreChallengedAndShownWithSearchResults) {
  const std::string root_hex = "ab112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string file = "C:\\music\\proof song.mp3";
  Client alice(port_);
  Client carol(port_);
  Client bob(port_);
  log_in_negotiated(alice, "alice", "9203 9240 9274");
  log_in_negotiated(carol, "carol", "9203 9274");
  log_in(bob, "bob");
  alice.send(frame_bytes(100, "\"" + file + "\" 0123456789abcdef0123456789abcdef 100 128 44100 3"));
  alice.send(frame_bytes(9240, ""));
  EXPECT_EQ(frames_until(alice, 9241), (std::vector<Frame>{{9241, "1 100"}}));

  alice.send(frame_bytes(9274, "attach \"" + file + "\" 100 " + root_hex));
  EXPECT_EQ(frames_until(alice, 9276), (std::vector<Frame>{{9276, root_hex + " 0"}}));

  // A searcher that negotiated hash requests gets the root after the result; one that did
  // not gets the result alone.
  const std::vector<Frame> rooted = search_until(carol, "FILENAME CONTAINS \"proof\"", 1);
  ASSERT_EQ(payloads_of(rooted, 201).size(), 1U) << ::testing::PrintToString(rooted);
  ASSERT_EQ(rooted.size(), 3U) << ::testing::PrintToString(rooted);
  EXPECT_EQ(rooted[1], (Frame{9275, "hash " + root_hex}));
  const std::vector<Frame> plain = search_until(bob, "FILENAME CONTAINS \"proof\"", 1);
  EXPECT_EQ(plain.size(), 2U) << ::testing::PrintToString(plain);
  EXPECT_TRUE(payloads_of(plain, 9275).empty());

  // A reply for another piece changes nothing; "absent" removes the root, and attaching
  // it again is refused for the rest of the session.
  alice.send(frame_bytes(9277, "absent " + root_hex + " 1"));
  alice.send(frame_bytes(9277, "absent " + root_hex + " 0"));
  EXPECT_EQ(frames_until(alice, 9275), (std::vector<Frame>{{9275, "removed 2 " + root_hex}}));
  carol.send(frame_bytes(9274, "find " + root_hex));
  EXPECT_EQ(frames_until(carol, 9275), (std::vector<Frame>{{9275, "end " + root_hex + " 0"}}));
  alice.send(frame_bytes(9274, "attach \"" + file + "\" 100 " + root_hex));
  EXPECT_EQ(frames_until(alice, 9275), (std::vector<Frame>{{9275, "reject 4 \"" + file + "\""}}));
}

TEST_F(OpenNapShareEndToEnd, LeechGetsOnlyEndFrames) {
  Client alice(port_);
  log_in(alice, "alice");
  Client leech(port_);
  log_in(leech, "leechy", "e2e-secret");
  alice.send(frame_bytes(100, "\"C:\\music\\song one.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                              "128 44100 300"));

  leech.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
  EXPECT_EQ(frames_until(leech, 202), (std::vector<Frame>{{202, ""}}));
  leech.send(frame_bytes(211, "Alice"));
  EXPECT_EQ(frames_until(leech, 213), (std::vector<Frame>{{213, "Alice"}}));
}

// A sharer whose upload queue is full tells a requester so (619), and the requester's
// notice (620) carries the file's size as the sharer shares it; a file the sharer does
// not share reads 0.
TEST_F(OpenNapShareEndToEnd, AQueueLimitNoticeCarriesTheSharedFilesSize) {
  const std::string file = "C:\\music\\big song.mp3";
  Client bob(port_);
  offer_share_done(bob);
  log_in(bob, "bob");
  bob.send(frame_bytes(100, "\"" + file + "\" 0123456789abcdef0123456789abcdef 1234567 128 44100 300"));
  share_done(bob);
  Client carl(port_);
  log_in(carl, "carl");

  carl.send(frame_bytes(203, "bob \"" + file + "\""));
  ASSERT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{607, "carl \"" + file + "\" 3"}}));
  bob.send(frame_bytes(619, "carl \"" + file + "\" 5"));
  EXPECT_EQ(carl.frames(1, 10s), (std::vector<Frame>{{620, "bob \"" + file + "\" 1234567 5"}}));

  bob.send(frame_bytes(619, "carl \"C:\\music\\not shared.mp3\""));
  EXPECT_EQ(carl.frames(1, 10s),
            (std::vector<Frame>{{620, "bob \"C:\\music\\not shared.mp3\" 0 0"}}));
}

// A search limit of two a minute: it counts searches only.
class OpenNapSearchLimitEndToEnd : public OpenNapShareEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-search-limit", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql({{"combinedQueryRateLimit", "2"}});
    });
  }
};

// Browses do not count against the limit; past it a search is answered with its end
// alone, without a notice, while browses go on listing the files.
TEST_F(OpenNapSearchLimitEndToEnd, PastTheLimitSearchesEndEmptyWhileBrowsesGoOn) {
  Client alice(port_);
  offer_share_done(alice);
  log_in(alice, "alice");
  alice.send(frame_bytes(100, "\"C:\\music\\song one.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                              "128 44100 300"));
  share_done(alice);
  Client bob(port_);
  log_in(bob, "bob");

  const auto browse = [&] {
    bob.send(frame_bytes(211, "alice"));
    return payloads_of(frames_until(bob, 213), 212).size();
  };
  const auto search = [&] {
    bob.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
    return frames_until(bob, 202);
  };
  EXPECT_EQ(browse(), 1U);
  EXPECT_EQ(browse(), 1U);
  for (int within = 1; within <= 2; ++within) {
    EXPECT_EQ(payloads_of(search(), 201).size(), 1U) << "search " << within;
  }
  EXPECT_EQ(search(), (std::vector<Frame>{{202, ""}}));
  EXPECT_EQ(browse(), 1U);
}

// Force-enter on: a session counts as registering its shares for the settle time after
// its login (ten minutes here, longer than any test).
class OpenNapForceEnterEndToEnd : public OpenNapShareEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-force-enter", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql({{"forceEnter", "json('{\"enabled\":true,\"confinementEnabled\":false,"
                                                  "\"excludeFromMembershipGate\":false,"
                                                  "\"rules\":[{\"channelName\":\"lobby\",\"levels\":"
                                                  "[\"user\"]}],\"shareSettleSecs\":600}')"}});
    });
  }
};

TEST_F(OpenNapForceEnterEndToEnd, ASearchWhileTheFirstSharesRegisterIsRefused) {
  Client bob(port_);
  log_in(bob, "bob");
  bob.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
  EXPECT_EQ(frames_until(bob, 202),
            (std::vector<Frame>{{404, "Your shared files are still being registered. Search and "
                                      "download are unavailable until registration finishes."},
                                {202, ""}}));
}

// Multi-login on: one registered user logged in twice.
class OpenNapMultiLoginShareEndToEnd : public OpenNapShareEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-multi-login-shares", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             app_settings_row("multi_login", R"({"enabled":true})") +
             registered_account_sql("00000000000000000000000000000b22", "twice", 1);
    });
  }
};

// Whois counts the files of a user with two terminals once each: the user's own share,
// not once per terminal.
TEST_F(OpenNapMultiLoginShareEndToEnd, WhoisCountsTheFilesOfEveryTerminalOnce) {
  Client first(port_);
  offer_share_done(first);
  ASSERT_NE(login_answer(first, "twice", "e2e-secret", data_ports_.open()), -1);
  Client second(port_);
  offer_share_done(second);
  ASSERT_NE(login_answer(second, "twice", "e2e-secret", data_ports_.open()), -1);
  first.send(frame_bytes(100, "\"C:\\music\\one.mp3\" 0123456789abcdef0123456789abcdef 1000 128 44100 60"));
  share_done(first);
  second.send(frame_bytes(100, "\"C:\\music\\two.mp3\" 0123456789abcdef0123456789abcdef 2000 128 44100 60"));
  share_done(second);

  Client asker(port_);
  log_in(asker, "asker");
  asker.send(frame_bytes(211, "twice"));
  ASSERT_EQ(payloads_of(frames_until(asker, 213), 212).size(), 2U);
  asker.send(frame_bytes(603, "twice"));
  const std::vector<Frame> answer = frames_until(asker, 604);
  ASSERT_EQ(answer.back().type, 604) << ::testing::PrintToString(answer);
  // nick, "level", seconds, "channels", "status" (with its "Logins: 2" line), then the files.
  const std::string& reply = answer.back().payload;
  const std::size_t status_end = reply.find("Logins: 2\"");
  ASSERT_NE(status_end, std::string::npos) << reply;
  EXPECT_EQ(reply.substr(status_end + std::string("Logins: 2\"").size()).rfind(" 2 ", 0), 0U) << reply;
}

// Share limits of one file a user and one file on the whole server.
class OpenNapShareLimitEndToEnd : public OpenNapShareEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-share-limits", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql({{"sharePerUserCap", "1"}, {"shareServerTotalCap", "1"}});
    });
  }

  // Shares `names` (under C:\share\) in one go, then waits until the spool has written
  // them; the 404 texts that came meanwhile.
  static std::vector<std::string> share_and_read_notices(Client& client,
                                                         const std::vector<std::string>& names) {
    std::string frames;
    for (const std::string& name : names) {
      frames += frame_bytes(100, "\"C:\\share\\" + name +
                                     ".mp3\" 0123456789abcdef0123456789abcdef 1000 128 44100 60");
    }
    client.send(frames + frame_bytes(9240, ""));
    const std::vector<Frame> got = frames_until(client, 9241);
    EXPECT_TRUE(!got.empty() && got.back().type == 9241) << ::testing::PrintToString(got);
    return payloads_of(got, 404);
  }
};

// A user who shares past a limit is told once, when the files are written, naming the
// first file the limit turned away; the other limit has a notice of its own.
TEST_F(OpenNapShareLimitEndToEnd, EachLimitNamesItsFirstRefusedFileOnce) {
  Client alice(port_);
  offer_share_done(alice);
  log_in(alice, "alice");
  EXPECT_EQ(share_and_read_notices(alice, {"one", "two", "three"}),
            std::vector<std::string>{"C:\\share\\two.mp3: share limit reached, not added."});
  EXPECT_EQ(share_and_read_notices(alice, {"four"}), std::vector<std::string>{});

  // The server's one file is alice's: bob's first file is over the server's limit.
  Client bob(port_);
  offer_share_done(bob);
  log_in(bob, "bob");
  EXPECT_EQ(share_and_read_notices(bob, {"b1", "b2"}),
            std::vector<std::string>{"C:\\share\\b1.mp3: server share limit reached, not added."});
}

// Login consent on: a user who has not answered the phrase yet finds nothing, by words
// or by content root, until the answer.
class ConsentOwedShareEndToEnd : public OpenNapShareEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-shares-consent", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql(
                 {{"consent", "json('{\"enabled\":true,\"acceptPhrase\":\"I agree\","
                              "\"body\":\"Type {phrase} to LoginIMBot\"}')"},
                  {"enableMsgserv", "json('false')"}}) +
             repeated_searches_sql();
    });
  }
  static void agree(Client& client) {
    client.send(frame_bytes(205, "LoginIMBot I agree"));
    (void)client.until_quiet();
  }
};

TEST_F(ConsentOwedShareEndToEnd, AUserWhoOwesTheConsentFindsNothingByWordsOrByRoot) {
  const std::string root_hex = "cd112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string file = "C:\\music\\owed song.mp3";
  Client alice(port_);
  log_in_negotiated(alice, "alice", "9203 9240 9274 9290");
  agree(alice);
  alice.send(frame_bytes(100, "\"" + file + "\" 0123456789abcdef0123456789abcdef 1000 128 44100 300"));
  alice.send(frame_bytes(9240, ""));
  EXPECT_EQ(frames_until(alice, 9241), (std::vector<Frame>{{9241, "1 1000"}}));
  alice.send(frame_bytes(9274, "attach \"" + file + "\" 1000 " + root_hex));
  EXPECT_EQ(frames_until(alice, 9276), (std::vector<Frame>{{9276, root_hex + " 0"}}));

  Client carol(port_);
  log_in_negotiated(carol, "carol", "9203 9274 9290");
  (void)carol.until_quiet(); // the consent notice
  carol.send(frame_bytes(200, "FILENAME CONTAINS \"owed\""));
  EXPECT_EQ(frames_until(carol, 202), (std::vector<Frame>{{202, ""}}));
  carol.send(frame_bytes(9274, "find " + root_hex));
  EXPECT_EQ(frames_until(carol, 9275), (std::vector<Frame>{{9275, "end " + root_hex + " 0"}}));

  // Once she has answered, both find alice's file.
  agree(carol);
  EXPECT_EQ(payloads_of(search_until(carol, "FILENAME CONTAINS \"owed\"", 1), 201).size(), 1U);
  carol.send(frame_bytes(9274, "find " + root_hex));
  std::vector<Frame> lines = frames_until(carol, 9275);
  while (!lines.empty() && lines.back().payload.rfind("end ", 0) != 0) {
    const std::vector<Frame> more = frames_until(carol, 9275);
    ASSERT_FALSE(more.empty());
    lines.insert(lines.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Frame{9275, "end " + root_hex + " 1"})) << ::testing::PrintToString(lines);
}

} // namespace
} // namespace kestrum::e2e
