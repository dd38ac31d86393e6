/*
 * Translates channel definitions between their tokenized payload and the records the server works
 * with. Reading is strict about the field count and the name, but a number that does not parse
 * falls back to a default instead of refusing the frame. Writing emits the same fields in the same
 * order, and the two list helpers mirror each other so that a whole list travels as one field.
 */
#include "links/frames/link_channel_definition.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "channels/records/channel_names.hpp"
#include "core/ascii_space.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/links/link_user_state.hpp"

namespace kestrum {

namespace {

// The entries of a list field: the words between its spaces.
std::vector<std::string> list_entries(std::string_view field) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < field.size()) {
    // Without a further space, find returns npos and min cuts that to the field's size, so the
    // last word is still taken. Repeated spaces give no empty entries: in "a  b" the second space
    // has end equal to start and is skipped.
    const std::size_t end = std::min(field.find(' ', start), field.size());
    if (end > start) {
      entries.emplace_back(field.substr(start, end - start));
    }
    start = end + 1;
  }
  return entries;
}

// Undoes list_entries as long as no entry is empty or holds a space itself.
std::string list_field(const std::vector<std::string>& entries) {
  std::string field;
  for (const std::string& entry : entries) {
    if (!field.empty()) {
      field += ' ';
    }
    field += entry;
  }
  return field;
}

template <class Number>
std::optional<Number> channel_field_number(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use without reporting an error, so the
  // comparison with end is what refuses "12x". A value too large for Number, such as 70000 for 16
  // bits, comes back through error.
  if (text.empty() || error != std::errc{} || at != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<LinkChannelDefinition> decode_link_channel_definition(const LinkFrame& frame,
                                                                    LinkDialect dialect) {
  std::optional<std::vector<std::string>> fields =
      decode_payload_tokens(true, frame.payload.view());
  if (!fields || fields->size() < 6) {
    return std::nullopt;
  }
  auto key = validate_channel_name((*fields)[0]);
  if (!key) {
    return std::nullopt;
  }
  LinkChannelDefinition read;
  read.key = std::move(*key);
  read.acceptor_flag = (*fields)[1] == "1";
  LinkedChannelDefinition& definition = read.definition;
  definition.name = (*fields)[0];
  definition.topic = (*fields)[2];
  std::string_view limit = (*fields)[3];
  // from_chars accepts no plus sign, so one is dropped first: "+50" reads as 50, while "++50"
  // gives no limit.
  if (limit.starts_with('+')) {
    limit.remove_prefix(1);
  }
  definition.member_limit = channel_field_number<std::uint16_t>(limit);
  const int level = protocol::parse_user_level((*fields)[4]);
  // The test comes before the cast because a negative int would turn into a huge unsigned level.
  definition.min_level = level < 0 ? 1 : static_cast<std::uint64_t>(level);
  // Parsed as signed and then masked, so "-1" gives 15 and "18" gives 2.
  definition.modes =
      static_cast<std::uint64_t>(channel_field_number<std::int32_t>((*fields)[5]).value_or(0)) &
      0xF;
  if (dialect == LinkDialect::Kestrum && fields->size() >= 8 &&
      (*fields)[6] == protocol::kLinkExtensionMarker) {
    // A "1" without a usable label leaves the anonymity unset, yet the lists below are still read.
    if ((*fields)[7] == "0") {
      definition.anonymous = LinkedChannelDefinition::Anonymity::Off;
    } else if ((*fields)[7] == "1" && fields->size() >= 9 && !is_c_space_only((*fields)[8])) {
      definition.anonymous = LinkedChannelDefinition::Anonymity::On;
      definition.anonymous_label = (*fields)[8];
    }
    // The three lists count only together: with 9 to 11 fields definition.lists stays unset, which
    // differs from three empty lists.
    if (fields->size() >= 12) {
      definition.lists = LinkedChannelLists{.operators = list_entries((*fields)[9]),
                                            .voices = list_entries((*fields)[10]),
                                            .bans = list_entries((*fields)[11])};
    }
  }
  return read;
}

void write_link_channel_definition(LinkPayloadWriter& writer, const ChannelSyncEntry& entry,
                                   bool acceptor, bool extension) {
  writer.push_text(entry.name);
  writer.push_u64(acceptor ? 1 : 0);
  writer.push_text(entry.topic);
  writer.push_u64(entry.member_limit);
  writer.push_i64(static_cast<std::int64_t>(entry.min_level));
  writer.push_u64(entry.modes);
  if (!extension) {
    return;
  }
  writer.push_text_raw(protocol::kLinkExtensionMarker);
  writer.push_u64(entry.anonymous_label ? 1 : 0);
  // A missing label is still written, as empty text, so that the lists keep their places behind
  // it.
  writer.push_text(entry.anonymous_label.value_or(""));
  writer.push_text(list_field(entry.operators));
  writer.push_text(list_field(entry.voices));
  writer.push_text(list_field(entry.bans));
}

std::optional<LinkFrame> link_channel_definition_frame(const ChannelSyncEntry& entry) {
  LinkPayloadWriter writer(true);
  write_link_channel_definition(writer, entry, false, true);
  return std::move(writer).into_frame(wire(protocol::MessageType::LinkChannelDefinition));
}

} // namespace kestrum
