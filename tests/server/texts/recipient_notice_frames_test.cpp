#include "texts/recipient_notice_frames.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

struct Decoded {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::optional<Decoded> decoded(const std::optional<protocol::SharedBytes>& frame) {
  if (!frame) {
    return std::nullopt;
  }
  const std::string_view bytes = frame->view();
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  EXPECT_EQ(bytes.size(), 4 + (byte(0) | (byte(1) << 8)));
  return Decoded{static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)),
                 std::string(bytes.substr(4))};
}

std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

const std::string kA = "\xE3\x81\x82"; // あ: 3 bytes in UTF-8, 2 in CP932

TEST(RecipientNoticeFrames, FittingErrorTextAtTheLimitInBothCodePages) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"ASCII exactly at the limit", std::string(40, 'x'), 40, true},
      {"ASCII one byte over", std::string(41, 'x'), 40, false},
      {"UTF-8 exactly at the limit, CP932 below", repeated_text(kA, 10), 30, true},
      {"UTF-8 one byte over", repeated_text(kA, 10), 29, false},
      {"CP932 exactly at the limit, UTF-8 over", repeated_text(kA, 10), 20, false},
      {"CP932 one byte over", repeated_text(kA, 10), 19, false},
      // U+1F600 has no CP932 form and becomes "?" there; UTF-8 decides.
      {"unmappable, UTF-8 at the limit", "ab\xF0\x9F\x98\x80", 6, true},
      {"unmappable, UTF-8 one over", "ab\xF0\x9F\x98\x80", 5, false},
  };
  for (const auto& c : cases) {
    const RefusalTextRenderer render = [&](std::uint8_t) {
      return std::optional<std::string>(c.text);
    };
    const auto fitted = fitting_error_text(render, c.limit, 0);
    EXPECT_EQ(fitted.has_value(), c.fits) << c.name;
    if (fitted) {
      EXPECT_EQ(*fitted, c.text) << c.name;
    }
  }
  const RefusalTextRenderer none = [](std::uint8_t) { return std::optional<std::string>(); };
  EXPECT_FALSE(fitting_error_text(none, 100, 7).has_value()) << "a code without a text";
}

TEST(RecipientNoticeFrames, ServiceNoticeFrameByTarget) {
  struct Case {
    const char* name;
    ServiceNoticeTargetDescription target;
    std::size_t limit;
    std::optional<Decoded> frame;
  };
  const std::vector<Case> cases = {
      {"error marker", ErrorNoticeMarker{}, 100, Decoded{404, "hello"}},
      {"error marker at the limit", ErrorNoticeMarker{}, 5, Decoded{404, "hello"}},
      {"error marker one over", ErrorNoticeMarker{}, 4, std::nullopt},
      {"service", NoticeTarget{ServiceNoticeTarget{ServicePseudoUser::NickServ}}, 100,
       Decoded{205, "NickServ hello"}},
      {"service at the limit", NoticeTarget{ServiceNoticeTarget{ServicePseudoUser::NickServ}}, 14,
       Decoded{205, "NickServ hello"}},
      {"service one over", NoticeTarget{ServiceNoticeTarget{ServicePseudoUser::NickServ}}, 13,
       std::nullopt},
      {"channel", NoticeTarget{ChannelNoticeTarget{"lobby"}}, 100,
       Decoded{403, "lobby Server hello"}},
  };
  for (const auto& c : cases) {
    const ServiceNoticeFrame build{c.limit, c.target, false};
    EXPECT_EQ(decoded(build("hello")), c.frame) << c.name;
  }
}

TEST(RecipientNoticeFrames, ServiceTextNoticeIsWrittenLossilyForTheRecipient) {
  const NoticeTarget target = ServiceNoticeTarget{ServicePseudoUser::OperServ};
  const std::string text = kA + "\xF0\x9F\x98\x80";
  EXPECT_EQ(decoded(ServiceTextNoticeFrame{false, 100, target}(text)),
            (Decoded{205, "OperServ \x82\xA0?"}));
  EXPECT_EQ(decoded(ServiceTextNoticeFrame{true, 100, target}(text)),
            (Decoded{205, "OperServ " + text}));
  const ServiceTextNoticeFrame over{true, 15, target};
  EXPECT_FALSE(over(text).has_value());
}

TEST(RecipientNoticeFrames, ServerChannelLinePerRecipientCodePage) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    bool utf8;
    std::size_t limit;
    std::string channel;
    std::string line;
    std::optional<Decoded> frame;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"CP932 member", false, 100, "lobby", kA, Decoded{403, "lobby Server \x82\xA0"}, false},
      {"UTF-8 member", true, 100, "lobby", kA, Decoded{403, "lobby Server " + kA}, false},
      {"at the limit", true, 16, "lobby", kA, Decoded{403, "lobby Server " + kA}, false},
      {"one over", true, 15, "lobby", kA, std::nullopt, false},
      {"CP932 at the limit", false, 15, "lobby", kA, Decoded{403, "lobby Server \x82\xA0"}, false},
      {"CP932 one over", false, 14, "lobby", kA, std::nullopt, false},
      {"line without a CP932 form", false, 100, "lobby", emoji, std::nullopt, true},
      {"line without a CP932 form, UTF-8 member", true, 100, "lobby", emoji,
       Decoded{403, "lobby Server " + emoji}, false},
      {"channel without a CP932 form", false, 100, "x" + emoji, "hi", std::nullopt, false},
  };
  for (const auto& c : cases) {
    lines.clear();
    const ServerChannelLineFrame build{c.utf8, c.limit, c.channel};
    EXPECT_EQ(decoded(build(c.line)), c.frame) << c.name;
    const std::vector<std::string> report = {
        "KESTRUM_CHANNEL_TEXT_DEGRADED error_id=line-encoding\n"};
    EXPECT_EQ(lines, c.reported ? report : std::vector<std::string>{}) << c.name;
  }
}

} // namespace
} // namespace kestrum
