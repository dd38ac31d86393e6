#include "import/readers/vantrel_ini_document.hpp"

#include <array>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "import/readers/legacy_text.hpp"

namespace kestrum {
namespace {

using IniErrorKind = VantrelConfigError::Kind;

struct IniKindEntry {
  std::string_view code;
  std::string_view debug;
};

constexpr std::array<IniKindEntry, 8> kIniErrorKinds{{
    {"config-not-cp932", "Undecodable"},
    {"config-malformed-line", "Malformed"},
    {"config-bare-lf", "BareLineFeed"},
    {"config-stray-cr", "StrayCarriageReturn"},
    {"config-nul", "NulCharacter"},
    {"config-key-outside-section", "KeyOutsideSection"},
    {"config-duplicate-section", "DuplicateSection"},
    {"config-duplicate-key", "DuplicateKey"},
}};

VantrelConfigError at_line(IniErrorKind kind, std::uint64_t line) {
  VantrelConfigError error;
  error.kind = kind;
  error.line = line;
  return error;
}

} // namespace

std::string_view error_code(const VantrelConfigError& error) noexcept {
  return kIniErrorKinds[static_cast<std::size_t>(error.kind)].code;
}

std::string error_text(const VantrelConfigError& error) {
  switch (error.kind) {
  case IniErrorKind::Undecodable:
    return "Vantrel config is not valid CP932";
  case IniErrorKind::Malformed:
    return fmt::format("Vantrel config line {} is neither a section nor a key", error.line);
  case IniErrorKind::BareLineFeed:
    return fmt::format("Vantrel config line {} ends with LF without CR", error.line);
  case IniErrorKind::StrayCarriageReturn:
    return fmt::format("Vantrel config line {} has CR that is not followed by LF", error.line);
  case IniErrorKind::NulCharacter:
    return fmt::format("Vantrel config line {} contains NUL", error.line);
  case IniErrorKind::KeyOutsideSection:
    return fmt::format("Vantrel config line {} has a key outside any section", error.line);
  case IniErrorKind::DuplicateSection:
    return fmt::format("Vantrel config line {} repeats section [{}] (first at line {})", error.line,
                       error.section, error.first);
  case IniErrorKind::DuplicateKey:
    return fmt::format("Vantrel config line {} repeats [{}] {} (first at line {})", error.line,
                       error.section, error.key, error.first);
  }
  return {};
}

std::string error_debug(const VantrelConfigError& error) {
  const auto name = kIniErrorKinds[static_cast<std::size_t>(error.kind)].debug;
  switch (error.kind) {
  case IniErrorKind::Undecodable:
    return std::string(name);
  case IniErrorKind::DuplicateSection:
    return fmt::format("{} {{ line: {}, section: {:?}, first: {} }}", name, error.line,
                       error.section, error.first);
  case IniErrorKind::DuplicateKey:
    return fmt::format("{} {{ line: {}, section: {:?}, key: {:?}, first: {} }}", name, error.line,
                       error.section, error.key, error.first);
  default:
    return fmt::format("{} {{ line: {} }}", name, error.line);
  }
}

std::expected<IniDocument, VantrelConfigError> IniDocument::parse(std::string_view bytes) {
  auto decoded = encoding::decode_cp932(bytes);
  if (!decoded) {
    return std::unexpected(VantrelConfigError{});
  }
  IniDocument document;
  // Header lines of the sections, kept only for the duplicate message.
  std::vector<std::uint64_t> header_lines;
  CrlfLineReader lines(*decoded);
  while (const auto line = lines.next()) {
    if (const auto fault =
            line_fault_kind(line->fault, IniErrorKind::BareLineFeed,
                            IniErrorKind::StrayCarriageReturn, IniErrorKind::NulCharacter)) {
      return std::unexpected(at_line(*fault, line->number));
    }
    const auto text = trim_blanks(line->content);
    if (text.empty() || text.front() == ';') {
      continue;
    }
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
      const auto name = trim_blanks(text.substr(1, text.size() - 2));
      for (std::size_t i = 0; i < document.sections_.size(); ++i) {
        if (encoding::ascii_iequals(document.sections_[i].name, name)) {
          auto error = at_line(IniErrorKind::DuplicateSection, line->number);
          error.section = std::string(name);
          error.first = header_lines[i];
          return std::unexpected(std::move(error));
        }
      }
      document.sections_.push_back(IniSection{std::string(name), {}});
      header_lines.push_back(line->number);
      continue;
    }
    const auto equals = text.find('=');
    const auto key = equals == std::string_view::npos ? std::string_view{}
                                                      : trim_blanks(text.substr(0, equals));
    if (key.empty()) {
      return std::unexpected(at_line(IniErrorKind::Malformed, line->number));
    }
    if (document.sections_.empty()) {
      return std::unexpected(at_line(IniErrorKind::KeyOutsideSection, line->number));
    }
    auto& section = document.sections_.back();
    for (const auto& entry : section.entries) {
      if (encoding::ascii_iequals(entry.key, key)) {
        auto error = at_line(IniErrorKind::DuplicateKey, line->number);
        error.section = section.name;
        error.key = std::string(key);
        error.first = entry.line;
        return std::unexpected(std::move(error));
      }
    }
    section.entries.push_back(
        IniEntry{std::string(key), std::string(trim_blanks(text.substr(equals + 1))), line->number});
  }
  return document;
}

const IniEntry* IniDocument::find_entry(std::string_view section, std::string_view key) const noexcept {
  for (const auto& candidate : sections_) {
    if (!encoding::ascii_iequals(candidate.name, section)) {
      continue;
    }
    for (const auto& entry : candidate.entries) {
      if (encoding::ascii_iequals(entry.key, key)) {
        return &entry;
      }
    }
    return nullptr;
  }
  return nullptr;
}

std::size_t IniDocument::count_present(
    std::span<const std::pair<std::string_view, std::string_view>> keys) const noexcept {
  std::size_t count = 0;
  for (const auto& [section, key] : keys) {
    count += find_entry(section, key) != nullptr ? 1 : 0;
  }
  return count;
}

} // namespace kestrum
