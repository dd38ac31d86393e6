#include "links/link_record_extension.hpp"

#include <cstddef>
#include <string_view>

#include "protocol/message_type.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum {

namespace {

// Fields of a server publication that every dialect carries.
constexpr std::size_t kPlainPublicationFields = 8;

} // namespace

std::optional<LinkFrame> adapt_server_publication(const LinkFrame& frame, LinkDialect dialect) {
  if (!frame.is(protocol::MessageType::LinkServerPublication) || dialect == LinkDialect::Kestrum) {
    return frame;
  }
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList fields = protocol::tokenize_payload(payload);
  if (fields.size() <= kPlainPublicationFields) {
    return frame;
  }
  std::size_t cut = fields[kPlainPublicationFields].start;
  // A quoted field's range starts after its opening quote.
  if (cut > 0 && payload[cut - 1] == '"') {
    --cut;
  }
  if (cut == 0 || payload[cut - 1] != ' ') {
    return std::nullopt;
  }
  return LinkFrame{frame.message_type, frame.payload.slice(0, cut - 1)};
}

} // namespace kestrum
