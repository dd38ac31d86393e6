#include "protocol/users/ignore_list_reply.hpp"

#include <fmt/format.h>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum::protocol {

std::vector<std::optional<SharedBytes>>
build_ignore_list_reply(std::span<const std::string> names, bool utf8, std::size_t max_payload) {
  std::vector<std::optional<SharedBytes>> items;
  items.reserve(names.size() + 1);
  for (const std::string& name : names) {
    auto converted = encode_session_bytes_strict(name, utf8);
    if (!converted) {
      items.emplace_back(std::nullopt);
      return items;
    }
    auto encoded =
        encode_frame(Frame{wire(MessageType::IgnoreListEntry), std::move(*converted)}, max_payload);
    if (!encoded) {
      items.emplace_back(std::nullopt);
      return items;
    }
    items.emplace_back(std::move(*encoded));
  }
  const fmt::format_int count(names.size());
  auto end = encode_frame(wire(MessageType::IgnoreList),
                          std::string_view(count.data(), count.size()), max_payload);
  if (!end) {
    items.emplace_back(std::nullopt);
    return items;
  }
  items.emplace_back(std::move(*end));
  return items;
}

} // namespace kestrum::protocol
