/*
 * Fills named placeholders in a text. One scanner decides what counts as a placeholder, and both
 * the listing of names and the substitution go through it, so the two cannot disagree.
 * Substitution checks the arguments against the sorted names before it builds any output, so an
 * error never follows a partly filled text.
 */
#include "texts/text_template.hpp"

#include <algorithm>

namespace kestrum {

namespace {

// Walks `text` once, handing each run of plain text to `literal` and the name of each
// placeholder to `placeholder`. Segments that look like placeholders but are not ("{}",
// "{a{b}") count as plain text.
template <typename Literal, typename Placeholder>
void scan_template(std::string_view text, Literal&& literal, Placeholder&& placeholder) {
  std::size_t position = 0;
  while (true) {
    const std::size_t open = text.find('{', position);
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : text.find('}', open + 1);
    // True both when no "{" is left and when the last one is never closed; either way the rest is
    // plain text, possibly empty.
    if (close == std::string_view::npos) {
      literal(text.substr(position));
      return;
    }
    literal(text.substr(position, open - position));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find('{') == std::string_view::npos) {
      placeholder(name);
    } else {
      // The whole segment is copied, inner brace included: in "{a{b}" the name would be "a{b", so
      // all five characters are plain and "{b}" is not tried on its own.
      literal(text.substr(open, close - open + 1));
    }
    position = close + 1;
  }
}

// Must order names as the plain sort in parse_template_placeholders does, since the two lists are
// later compared by position.
bool name_less(const TextArg& left, const TextArg& right) noexcept {
  return left.name < right.name;
}

} // namespace

std::string_view error_text(TemplateSubstitutionError error) noexcept {
  switch (error) {
  case TemplateSubstitutionError::ArgumentCount:
    return "template arguments do not match its placeholders in number";
  case TemplateSubstitutionError::DuplicateArgument:
    return "template argument given twice";
  case TemplateSubstitutionError::MissingArgument:
    return "template placeholder without an argument";
  }
  return "template substitution failed";
}

std::string_view error_debug(TemplateSubstitutionError error) noexcept {
  switch (error) {
  case TemplateSubstitutionError::ArgumentCount:
    return "ArgumentCount";
  case TemplateSubstitutionError::DuplicateArgument:
    return "DuplicateArgument";
  case TemplateSubstitutionError::MissingArgument:
    return "MissingArgument";
  }
  return "Unknown";
}

std::vector<std::string_view> parse_template_placeholders(std::string_view text) {
  std::vector<std::string_view> names;
  scan_template(
      text, [](std::string_view) {}, [&names](std::string_view name) { names.push_back(name); });
  // Sorting brings equal names together, which unique needs: "{b}{a}{b}" yields a, b.
  std::ranges::sort(names);
  const auto duplicates = std::ranges::unique(names);
  names.erase(duplicates.begin(), duplicates.end());
  return names;
}

std::expected<std::string, TemplateSubstitutionError>
substitute_template_placeholders(std::string_view text, std::span<const TextArg> args) {
  const std::vector<std::string_view> names = parse_template_placeholders(text);
  // The count is checked first, so for "{a} {b}" the arguments a, b, b give ArgumentCount. With
  // two arguments, a, a gives DuplicateArgument and a, c gives MissingArgument.
  if (args.size() != names.size()) {
    return std::unexpected(TemplateSubstitutionError::ArgumentCount);
  }
  // Sorts a copy of the views, leaving the caller's arguments in their order.
  std::vector<TextArg> sorted(args.begin(), args.end());
  std::ranges::sort(sorted, name_less);
  if (std::ranges::adjacent_find(sorted, [](const TextArg& left, const TextArg& right) {
        return left.name == right.name;
      }) != sorted.end()) {
    return std::unexpected(TemplateSubstitutionError::DuplicateArgument);
  }
  // Both lists are sorted, distinct and of one length: they name the same set exactly
  // when they agree position by position.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != sorted[i].name) {
      return std::unexpected(TemplateSubstitutionError::MissingArgument);
    }
  }

  // Only a size estimate: each value counts once, so a long value used repeatedly can still make
  // the string grow.
  std::size_t value_bytes = 0;
  for (const TextArg& arg : sorted) {
    value_bytes += arg.value.size();
  }
  std::string out;
  out.reserve(text.size() + value_bytes);
  scan_template(
      text, [&out](std::string_view literal) { out.append(literal); },
      [&out, &sorted](std::string_view name) {
        // The search needs no check for a miss, because the loop above proved that every scanned
        // name has an argument.
        const auto found = std::ranges::lower_bound(sorted, name, {}, &TextArg::name);
        out.append(found->value);
      });
  return out;
}

} // namespace kestrum
