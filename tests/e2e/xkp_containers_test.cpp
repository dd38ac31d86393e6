// Compressed containers (type 9230) against the real `serve`: a client that negotiated
// them gets a long result list packed, each container inflating to whole result frames,
// the same results a plain client reads one by one; a container a client sends is
// unpacked and its requests answered, and one that is damaged, cut short, nested or
// larger than the client's payload limit ends the session with its reason logged.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kContainer = 9230;

std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// The frames a container inflates to; a tail that is no whole frame fails the test.
std::vector<Frame> inflated_frames(const std::string& payload) {
  std::string out(1 << 17, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(payload.data()),
                       static_cast<uLong>(payload.size())),
            Z_OK);
  out.resize(size);
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at + 4 <= out.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[at + i]); };
    const std::size_t length = byte(0) | (byte(1) << 8U);
    const auto type = static_cast<std::uint16_t>(byte(2) | (byte(3) << 8U));
    EXPECT_LE(at + 4 + length, out.size());
    frames.push_back({type, out.substr(at + 4, length)});
    at += 4 + length;
  }
  EXPECT_EQ(at, out.size()) << "a container ends inside a frame";
  return frames;
}

class XkpContainersEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("xkp-containers",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
  }

  // A client logged in as `nick` that negotiated the containers.
  Client packing_client(const std::string& nick) {
    Client client(port_);
    client.send(frame_bytes(9200, "1 9230"));
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9230"}}));
    log_in_for_greeting(client, nick, "x", 4, 0);
    return client;
  }
};

// Every result frame a search answers, the containers opened, up to the end of the list;
// `containers` counts the containers it came in.
std::vector<std::string> results_of(Client& client, const std::string& query, int& containers) {
  client.send(frame_bytes(200, query));
  std::vector<std::string> results;
  containers = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 2s)) {
      std::vector<Frame> inner{frame};
      if (frame.type == kContainer) {
        ++containers;
        inner = inflated_frames(frame.payload);
      }
      for (const Frame& each : inner) {
        EXPECT_NE(each.type, kContainer) << "a container inside a container";
        if (each.type == 201) {
          results.push_back(each.payload);
        }
        ended = ended || each.type == 202;
      }
    }
  }
  EXPECT_TRUE(ended) << "no end of the result list";
  return results;
}

TEST_F(XkpContainersEndToEnd, AResultListComesPackedAndInflatesToTheResultsAPlainClientReads) {
  const LoopbackDataPort data;
  Client sharer(port_);
  offer_share_done(sharer);
  log_in_for_greeting(sharer, "sharer", "x", 4, data.port());
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    sharer.send(frame_bytes(100, "\"C:\\music\\a fairly long and descriptive track name " +
                                     std::to_string(100 + i) +
                                     ".mp3\" 0123456789abcdef0123456789abcdef " +
                                     std::to_string(300000 + i) + " 128 44100 300"));
  }
  share_done(sharer);
  Client plain(port_);
  log_in_for_greeting(plain, "plain", "x", 4, 0);
  const std::string query = "FILENAME CONTAINS \"descriptive\" MAX_RESULTS 100";
  const std::vector<Frame> listed = search_until(plain, query, kFiles);
  std::vector<std::string> expected = payloads_of(listed, 201);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFiles));

  Client packed = packing_client("packed");
  int containers = 0;
  std::vector<std::string> got = results_of(packed, query, containers);
  EXPECT_GE(containers, 1);
  std::ranges::sort(expected);
  std::ranges::sort(got);
  EXPECT_EQ(got, expected);
}

TEST_F(XkpContainersEndToEnd, AClientsContainerIsUnpackedOrRefusedWithItsReason) {
  const std::string stats = frame_bytes(214, "");
  std::string over_limit;
  for (int i = 0; i < 20; ++i) {
    over_limit += frame_bytes(214, std::string(5000, 'x'));
  }
  struct Row {
    const char* name;
    std::string payload;
    const char* reason; // nullptr: unpacked and answered
  };
  const std::vector<Row> rows = {
      {"two requests", deflated(stats + frame_bytes(801, "")), nullptr},
      {"damaged", std::string("\x78\x9c not a stream", 16), "corrupt"},
      {"cut short", deflated(stats + std::string("\x05\x00", 2)), "partial"},
      {"nested", deflated(frame_bytes(kContainer, deflated(stats))), "nested"},
      {"over the payload limit", deflated(over_limit), "too-large"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string nick = "packer" + std::to_string(++n);
    Client client = packing_client(nick);
    client.send(frame_bytes(kContainer, row.payload));
    if (row.reason == nullptr) {
      const std::vector<Frame> answer = client.frames(4, 10s);
      ASSERT_EQ(answer.size(), 4U) << server_->err_so_far();
      EXPECT_EQ(answer[0].type, 214);
      EXPECT_EQ(answer[1], (Frame{404, "--"}));
      EXPECT_TRUE(answer[2].payload.starts_with("KESTRUM-SERVER ")) << answer[2];
      continue;
    }
    EXPECT_TRUE(client.closed_within(10s));
    EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_XKP_CHUNK_REJECTED user=" + nick +
                                           " ip=127.0.0.1 reason=" + row.reason +
                                           " payload_len=" + std::to_string(row.payload.size())))
        << server_->err_so_far();
  }
}

} // namespace
} // namespace kestrum::e2e
