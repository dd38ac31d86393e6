// The activity counters of a running server, as its operators read them: clients log in,
// talk, share, search and arrange a transfer; `>server stats`, the usage line, the
// realtime counters and, after the minute's roll-over, the last-minute figures, the
// dashboard history and the stored minute buckets all show the logins, the bytes the
// clients sent and read, and the transfer.
//
// The server samples every few seconds here and rolls its counters over as often, between
// two samples, and each sample adds to its minute's stored bucket: the roll-over and the
// stored figures come within seconds instead of a minute or two.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace activity_counters {
namespace {

using namespace std::chrono_literals;

// The number after the last `"key":` in `text`; -1 when absent or not a number.
long long last_number(const std::string& text, const std::string& key) {
  const std::string mark = "\"" + key + "\":";
  const std::size_t at = text.rfind(mark);
  if (at == std::string::npos) {
    return -1;
  }
  std::size_t end = at + mark.size();
  long long value = -1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (text[end] - '0');
    ++end;
  }
  return value;
}

// The next `count` frames `client` gets within `limit`, past the statistics push: every
// push period the server sends each client its figures (214) and a liveness probe (751
// "server"), which may come between a request and its answer.
std::vector<Frame> replies(Client& client, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Frame> got;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    for (Frame& frame : client.frames(1, std::max(left, 1ms))) {
      if (frame.type != 214 && frame != Frame{751, "server"}) {
        got.push_back(std::move(frame));
      }
    }
  }
  return got;
}

// A dotted statistics number ("1.234.567") as a number.
std::uint64_t undotted(const std::string& text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return value;
}

class ActivityCountersTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server_with("KESTRUM_METRIC_SAMPLE_SECONDS", "5", "activity-counters", [](unsigned short port) {
      // The shortest statistics push period: a push comes in the middle of the test, as
      // the default minute's does when a loaded machine stretches the test past it.
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             "UPDATE app_settings SET json_value = json_set(json_value, '$.statsPushSecs', 15) "
             "WHERE section = 'open_nap_runtime';" +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A000000000000000000000000000031", "Mod", 2);
    });
    ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_METRIC_SAMPLE_INTERVAL "
                                       "variable=KESTRUM_METRIC_SAMPLE_SECONDS seconds=5\n"))
        << server_->err_so_far();
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  static void log_in(Client& client, const std::string& nick, const std::string& password,
                     unsigned short data_port) {
    ASSERT_EQ(login_answer(client, nick, password, data_port), 3) << nick;
  }

  // The texts of the "Server" lines that answer `line` typed in #stats.
  static std::vector<std::string> command(Client& client, const std::string& line) {
    client.send(frame_bytes(402, "#stats " + line));
    std::vector<std::string> texts;
    const std::string prefix = "#stats Server ";
    for (const Frame& frame : client.drain()) {
      if (frame.type == 403 && frame.payload.starts_with(prefix)) {
        texts.push_back(frame.payload.substr(prefix.size()));
      }
    }
    return texts;
  }

  unsigned short admin_port_ = 0;
};

TEST_F(ActivityCountersTest, LoginsBytesAndTransfersShowInEveryView) {
  HttpStream metrics(admin_port_, "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(admin_port_) + "\r\n\r\n");
  ASSERT_TRUE(metrics.read_until("\"sequence\":0,", 10s)) << metrics.received();

  const LoopbackDataPort alice_data;
  const LoopbackDataPort bob_data;
  Client alice(port_);
  Client bob(port_);
  Client mod(port_);
  log_in(alice, "alice", "x", alice_data.port());
  log_in(bob, "bob", "x", bob_data.port());
  log_in(mod, "Mod", "e2e-secret", 0);
  {
    // A fourth login that ends again: the peak keeps it.
    Client carol(port_);
    log_in(carol, "carol", "x", 0);
  }
  ASSERT_TRUE(wait_until_offline(bob, "carol"));
  (void)bob.until_quiet();

  // Talk: a private message and a channel line.
  bob.send(frame_bytes(205, "alice hello there"));
  EXPECT_EQ(replies(alice, 1, 10s), (std::vector<Frame>{{205, "bob hello there"}}));
  for (Client* member : {&bob, &mod}) {
    member->send(frame_bytes(400, "#stats"));
    ASSERT_FALSE(member->drain().empty());
  }
  (void)mod.until_quiet();
  bob.send(frame_bytes(402, "#stats anyone here?"));
  EXPECT_FALSE(mod.drain().empty());
  (void)bob.until_quiet();

  // Share, search, and a transfer that alice accepts.
  alice.send(frame_bytes(100, "\"C:\\music\\song.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                              "128 44100 300"));
  // The publisher's spool writes after a quiet delay, which a loaded machine stretches
  // past one search_until.
  std::vector<Frame> found;
  for (int round = 0; round < 3 && payloads_of(found, 201).empty(); ++round) {
    found = search_until(bob, "FILENAME CONTAINS \"song\"", 1);
  }
  ASSERT_EQ(payloads_of(found, 201).size(), 1U) << ::testing::PrintToString(found);
  bob.send(frame_bytes(203, "alice \"C:\\music\\song.mp3\""));
  const std::vector<Frame> asked = replies(alice, 1, 10s);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].type, 607) << asked[0];
  alice.send(frame_bytes(608, "bob \"C:\\music\\song.mp3\""));
  const std::vector<Frame> accepted = replies(bob, 1, 10s);
  ASSERT_EQ(accepted.size(), 1U) << ::testing::PrintToString(found);
  EXPECT_EQ(accepted[0].type, 204) << accepted[0];

  const auto sent = [&] { return alice.bytes_sent() + bob.bytes_sent() + mod.bytes_sent(); };
  const auto read = [&] {
    return alice.bytes_received() + bob.bytes_received() + mod.bytes_received();
  };

  // The realtime counters, before any statistics command has raised a peak.
  const std::uint64_t sent_so_far = sent();
  const std::uint64_t read_so_far = read();
  const auto doc_deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t from = metrics.received().size();
  while (std::chrono::steady_clock::now() < doc_deadline) {
    ASSERT_TRUE(metrics.read_until("\"uptimeSeconds\":", 10s, from)) << metrics.received();
    from = metrics.received().size();
    const std::string& doc = metrics.received();
    if (last_number(doc, "receivedBytesSinceStart") >= static_cast<long long>(sent_so_far) &&
        last_number(doc, "transmittedBytesSinceStart") >= static_cast<long long>(read_so_far) &&
        last_number(doc, "transfersSinceStart") == 1) {
      break;
    }
  }
  const std::string now_doc = metrics.received();
  EXPECT_GE(last_number(now_doc, "receivedBytesSinceStart"), static_cast<long long>(sent_so_far));
  EXPECT_GE(last_number(now_doc, "transmittedBytesSinceStart"),
            static_cast<long long>(read_so_far));
  EXPECT_EQ(last_number(now_doc, "loginsSinceStart"), 4) << now_doc.substr(now_doc.size() / 2);
  EXPECT_EQ(last_number(now_doc, "transfersSinceStart"), 1);
  EXPECT_EQ(last_number(now_doc, "userCapacity"), 8);
  // Carol has gone; the peak (her and the server's console among them) has not.
  EXPECT_GT(last_number(now_doc, "onlineUsersPeak"), last_number(now_doc, "onlineUsers"));
  EXPECT_GE(last_number(now_doc, "onlineUsersPeak"), 4);

  // `>server stats`: the connections, the transfer and the bandwidth.
  const std::vector<std::string> stats = command(mod, ">server stats");
  ASSERT_EQ(stats.size(), 17U) << ::testing::PrintToString(stats);
  // Four logins and the server's console; carol had gone before this command ran.
  EXPECT_TRUE(stats[5].starts_with("Maximum users: 5 local, ")) << stats[5];
  EXPECT_EQ(stats[8], "4 connections, 1 transfers. ");
  const std::string bandwidth = "Total bandwidth used: ";
  ASSERT_TRUE(stats[14].starts_with(bandwidth)) << stats[14];
  const std::size_t in_end = stats[14].find(" bytes in, ");
  ASSERT_NE(in_end, std::string::npos) << stats[14];
  EXPECT_GE(undotted(stats[14].substr(bandwidth.size(), in_end - bandwidth.size())), sent_so_far)
      << stats[14];
  EXPECT_GE(undotted(stats[14].substr(in_end)), read_so_far) << stats[14];

  // The usage line: fields 14 and 15 are the byte totals since the start.
  mod.send(frame_bytes(10115, ""));
  const std::vector<Frame> usage = replies(mod, 1, 10s);
  ASSERT_EQ(usage.size(), 1U);
  ASSERT_EQ(usage[0].type, 10115);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start <= usage[0].payload.size();) {
    const std::size_t space = usage[0].payload.find(' ', start);
    const std::size_t end = space == std::string::npos ? usage[0].payload.size() : space;
    fields.push_back(usage[0].payload.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(fields.size(), 16U) << usage[0];
  EXPECT_GE(std::stoull(fields[13]), sent_so_far) << usage[0];
  EXPECT_GE(std::stoull(fields[14]), read_so_far) << usage[0];

  // After the roll-over: the last period and the last day hold the activity. Bob keeps
  // talking meanwhile, so every period after it carries traffic too.
  const auto keep_talking = [&] {
    bob.send(frame_bytes(205, "alice still here"));
    (void)alice.until_quiet(100ms);
  };
  bool rolled = false;
  for (int round = 0; round < 30 && !rolled; ++round) {
    keep_talking();
    rolled = metrics.read_until("\"transfersLastMinute\":1,", 4s);
  }
  ASSERT_TRUE(rolled) << metrics.received().substr(metrics.received().size() / 2);
  // The rest of that document's counters: the period that holds the transfer also holds
  // its requests' bytes.
  const std::size_t rolled_at = metrics.received().rfind("\"transfersLastMinute\":1,");
  ASSERT_TRUE(metrics.read_until("\"uptimeSeconds\":", 10s, rolled_at));
  const std::size_t doc_start = metrics.received().rfind("\"sequence\":", rolled_at);
  ASSERT_NE(doc_start, std::string::npos) << metrics.received();
  const std::string rolled_doc = metrics.received().substr(
      doc_start, metrics.received().find("\"uptimeSeconds\":", rolled_at) - doc_start);
  EXPECT_EQ(last_number(rolled_doc, "loginsLastDay"), 4);
  EXPECT_EQ(last_number(rolled_doc, "transfersLastDay"), 1);
  EXPECT_GT(last_number(rolled_doc, "receivedBytesLastMinute"), 0);
  EXPECT_GT(last_number(rolled_doc, "transmittedBytesLastMinute"), 0);
  const std::string history = http_body(admin_call(admin_port_, "GET", "/api/v1/dashboard/history"));
  const std::size_t transfers_series = history.find("{\"id\":\"transfers\"");
  ASSERT_NE(transfers_series, std::string::npos) << history;
  EXPECT_NE(history.find("\"value\":1", transfers_series), std::string::npos) << history;

  // The stored minute buckets: a minute with the transfer and minutes with traffic.
  const auto stored = [&](const std::string& column) {
    return sqlite_query(root_ / "main.sqlite", "SELECT COALESCE(MAX(" + column +
                                                   "), 0) FROM metric_buckets WHERE "
                                                   "bucket_width_seconds = 60");
  };
  const auto bucket_deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < bucket_deadline &&
         (stored("transfers") != "1" || stored("receive_bytes_per_second") == "0" ||
          stored("transmit_bytes_per_second") == "0")) {
    keep_talking();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(stored("transfers"), "1");
  EXPECT_NE(stored("receive_bytes_per_second"), "0");
  EXPECT_NE(stored("transmit_bytes_per_second"), "0");
}

} // namespace
} // namespace activity_counters
} // namespace kestrum::e2e
