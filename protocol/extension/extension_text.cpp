/*
 * Converts between the extension protocol's short texts and typed values. The readers cut their
 * input at single spaces and give up at the first piece that does not fit, so a caller never sees
 * a half-filled result. The writers build a new string and cannot report a failure. No state is
 * kept between calls.
 */
#include "protocol/extension/extension_text.hpp"
#include "encoding/space_words.hpp"
#include "protocol/extension/xkp_hash.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  // The digits live inside this local object, so they must be copied into the output before it
  // goes out of scope.
  const fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

} // namespace

std::optional<CapabilityOffer> parse_capability_offer(std::string_view text) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
  const auto version = parse_u16_digits(encoding::first_word(text));
  if (!version) {
    return std::nullopt;
  }
  CapabilityOffer offer{*version, {}};
  // With no space in the text there is only a version, so "8" is a valid offer with an empty code
  // list.
  if (!parts) {
    return offer;
  }
  std::string_view rest = parts->rest;
  while (true) {
    const std::size_t next = rest.find(' ');
    // An empty piece (two spaces in a row, a trailing space, nothing after the first
    // space) does not read as a number, so it fails here too.
    const auto code = parse_u16_digits(rest.substr(0, next));
    if (!code) {
      return std::nullopt;
    }
    offer.codes.push_back(*code);
    if (next == std::string_view::npos) {
      return offer;
    }
    // Skips the code and its space. For "7 1 2" the rest is "1 2", then "2", where no space is
    // found and the offer returns with codes 1 and 2.
    rest.remove_prefix(next + 1);
  }
}

std::string format_capability_list(std::optional<std::uint16_t> version,
                                   std::span<const std::uint16_t> codes) {
  std::string text;
  if (version) {
    append_decimal(text, *version);
  }
  for (const std::uint16_t code : codes) {
    push_decimal_field(text, code);
  }
  return text;
}

std::string format_punch_command(std::string_view name, const std::array<std::uint8_t, 4>& ipv4,
                                 std::uint16_t port, bool connect) {
  std::string text = "punch ";
  text += name;
  // fmt prints a std::uint8_t as a number, not as a character, so the address parts need no cast.
  text += fmt::format(" {}.{}.{}.{} {} {}", ipv4[0], ipv4[1], ipv4[2], ipv4[3], port,
                      connect ? "connect" : "accept");
  return text;
}

DecodeOutcome<PunchResult> parse_punch_result(std::string_view text) {
  // This test comes first so that another message is told apart from a broken one: "punched" alone
  // is Malformed, while "hello bob ok" is NotThisType.
  if (encoding::first_word(text) != "punched") {
    return NotThisType{};
  }
  const std::optional<encoding::WordAndRest> word = encoding::split_first_word(text);
  if (!word) {
    return Malformed{};
  }
  const std::optional<encoding::WordAndRest> fields = encoding::split_first_word(word->rest);
  if (!fields || fields->word.empty()) {
    return Malformed{};
  }
  // A third word leaves a space inside the status, which then matches neither form.
  const std::string_view status = fields->rest;
  if (status != "ok" && status != "fail") {
    return Malformed{};
  }
  return PunchResult{std::string(fields->word), status == "ok"};
}

std::optional<ShareDeclaration> parse_share_declaration(std::string_view text) {
  if (text == "withdraw") {
    // The default value is already a withdrawal with a zero digest.
    return ShareDeclaration{};
  }
  constexpr std::string_view kDeclare = "declare ";
  // The exact length, 8 + 64 = 72 bytes, rules out trailing text and leaves 64 characters for the
  // digest.
  if (text.size() != kDeclare.size() + 64 || !text.starts_with(kDeclare)) {
    return std::nullopt;
  }
  const auto digest = parse_xkp_hash_hex(text.substr(kDeclare.size()));
  if (!digest) {
    return std::nullopt;
  }
  return ShareDeclaration{ShareDeclaration::Kind::Declare, *digest};
}

std::string format_extension_result(const ExtensionResult& result) {
  if (const auto* success = std::get_if<ExtensionSuccess>(&result)) {
    return fmt::format("ok {} {} {:016x}", success->first, success->second, success->third);
  }
  return fmt::format("fail {}", std::get<ExtensionFailure>(result).code);
}

std::string format_number_pair(std::uint64_t first, std::uint64_t second) {
  return fmt::format("{} {}", first, second);
}

} // namespace kestrum::protocol
