#pragma once

// IniDocument: the earlier server's configuration file ("config"), CP932 with CR LF line
// ends, as sections of keys with values and line numbers.
//
// Grammar (after strict CP932 decoding of the whole file; lines as in legacy_text.hpp):
//   line    = blank | comment | section | entry       ; each trimmed of U+0000..U+0020
//   comment = ";" *any                                ; "#" starts no comment
//   section = "[" name "]"                            ; name trimmed, "[]" is the empty name
//   entry   = key "=" value                           ; first "=" splits; both trimmed
// Section names and keys are unique under ASCII case folding; an entry needs an open
// section. The first fault refuses the whole file; no partial document is returned.
// Pure; a parsed document is read-only and may be shared between threads.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

struct IniEntry {
  std::string key;
  std::string value;
  std::uint64_t line = 0;
  friend bool operator==(const IniEntry&, const IniEntry&) = default;
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;
  friend bool operator==(const IniSection&, const IniSection&) = default;
};

// A struct with a `kind`; every kind but Undecodable carries `line`; DuplicateSection
// carries `section` (as written on the repeating line) and `first`; DuplicateKey carries
// `section` (the stored name), `key` (as written on the repeating line) and `first`.
struct VantrelConfigError {
  enum class Kind : std::uint8_t {
    Undecodable,
    Malformed,
    BareLineFeed,
    StrayCarriageReturn,
    NulCharacter,
    KeyOutsideSection,
    DuplicateSection,
    DuplicateKey,
  };
  Kind kind = Kind::Undecodable;
  std::uint64_t line = 0;
  std::string section;
  std::string key;
  std::uint64_t first = 0;
  friend bool operator==(const VantrelConfigError&, const VantrelConfigError&) = default;
};

// "config-not-cp932", "config-malformed-line", ...
[[nodiscard]] std::string_view error_code(const VantrelConfigError& error) noexcept;
[[nodiscard]] std::string error_text(const VantrelConfigError& error);
[[nodiscard]] std::string error_debug(const VantrelConfigError& error);

class IniDocument {
public:
  [[nodiscard]] static std::expected<IniDocument, VantrelConfigError> parse(std::string_view bytes);

  // The entry of `key` in the first section named `section`, both compared under ASCII
  // case folding (only A-Z fold); null when absent. Points into this document.
  [[nodiscard]] const IniEntry* find_entry(std::string_view section, std::string_view key) const noexcept;
  // How many of the (section, key) pairs find_entry finds.
  [[nodiscard]] std::size_t count_present(
      std::span<const std::pair<std::string_view, std::string_view>> keys) const noexcept;

  [[nodiscard]] const std::vector<IniSection>& sections() const noexcept { return sections_; }

private:
  std::vector<IniSection> sections_;
};

} // namespace kestrum
