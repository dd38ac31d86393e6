#pragma once

// Reading a provider answer that must carry a document: an answer with `status` is read
// as T; no answer or any other status is the provider failure
// (classify_provider_failure), a body that does not read Unexpected. The body is wiped
// on the way out, whatever the outcome.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "dyndns/provider_error.hpp"
#include "dyndns/provider_transport.hpp"
#include "json/json_codec.hpp"

namespace kestrum {

template <class T>
[[nodiscard]] std::expected<T, SkerrowError> read_provider_answer(std::optional<ProviderReply> reply,
                                                                  std::uint16_t status = 200) {
  const WipeReplyOnExit wipe(reply);
  if (!reply || reply->status != status) {
    return std::unexpected(classify_provider_failure(reply));
  }
  auto document = json_from_text<T>(reply->body);
  if (!document) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Unexpected));
  }
  return std::move(*document);
}

} // namespace kestrum
