// Fuzzes the share-family decoder with any payload under the seven share types and
// under other types. The first input byte picks the type (0-6: one of the seven, 7: the
// next two bytes as a raw type); the rest is the payload. Checks:
//   - decode_share_request agrees with decode_share_message;
//   - exactly the seven types are decoded, every other type is NotThisType;
//   - accepted text is UTF-8 without U+FFFD and numbers are within their ranges;
//   - only a batch carries rejection counts, and a batch accounts for every whole group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;

constexpr std::array<MessageType, 7> share_types = {
    MessageType::Share,   MessageType::ShareGeneric, MessageType::ShareBatch,
    MessageType::Unshare, MessageType::UnshareAll,   MessageType::Search,
    MessageType::Browse,
};

bool is_share_type(std::uint16_t type) {
  for (const MessageType t : share_types) {
    if (wire(t) == type)
      return true;
  }
  return false;
}

void check_text(std::string_view text) {
  check(kestrum::encoding::is_valid_utf8(text));
  check(text.find("\xEF\xBF\xBD") == std::string_view::npos);
}

void check_entry(const ShareEntry& entry, ShareFileKind kind) {
  check_text(entry.path);
  check(entry.size >= 0);
  check(entry.kind == kind);
  check(entry.bitrate <= 2147483647 && entry.frequency <= 2147483647 &&
        entry.duration <= 2147483647);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::uint16_t type = 0;
  std::size_t offset = 1;
  if (data[0] % 8 < 7) {
    type = wire(share_types[data[0] % 8]);
  } else {
    if (size < 3)
      return 0;
    type = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    offset = 3;
  }
  const std::string_view payload(reinterpret_cast<const char*>(data) + offset, size - offset);
  const Frame frame{type, SharedBytes::copy_of(payload)};

  const auto decoded = decode_share_message(frame);
  const auto request = decode_share_request(frame);
  check(decoded.has_value() == request.has_value());
  if (!decoded) {
    check(request.error() == decoded.error());
    check((decoded.error() == ShareDecodeError::NotThisType) == !is_share_type(type));
    return 0;
  }
  check(is_share_type(type));
  check(*request == decoded->message);

  const ShareBatchRejections& rejections = decoded->rejections;
  const std::uint64_t refused =
      rejections.invalid_text + rejections.invalid_number + rejections.malformed;
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, ShareMessage::ShareBatch>) {
          const ShareTokens tokens = tokenize_share_text(payload);
          check(tokens.tokens.size() >= 7);
          const std::uint64_t groups = (tokens.tokens.size() - 1) / 6;
          check(message.entries.size() + refused == groups + (tokens.malformed ? 1 : 0));
          for (const ShareEntry& entry : message.entries)
            check_entry(entry, ShareFileKind::Mp3);
        } else {
          check(refused == 0);
          if constexpr (std::is_same_v<T, ShareMessage::Share>)
            check_entry(message.entry, ShareFileKind::Mp3);
          if constexpr (std::is_same_v<T, ShareMessage::ShareGeneric>) {
            check_entry(message.entry, ShareFileKind::Generic);
          }
          if constexpr (std::is_same_v<T, ShareMessage::Unshare>)
            check_text(message.path);
          if constexpr (std::is_same_v<T, ShareMessage::Browse>)
            check_text(message.nick);
          if constexpr (std::is_same_v<T, ShareMessage::Search>)
            check(!message.clauses.empty());
        }
      },
      decoded->message.value);
  return 0;
}
